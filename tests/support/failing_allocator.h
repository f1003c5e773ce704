#pragma once
// A test-only replacement of the global allocator that fails on demand: while failures are on for
// a thread, every operator new on it throws std::bad_alloc (the nothrow forms answer null). A
// program that links it allocates through malloc for all its tests.

#include <cstddef>

namespace velmo::testing {

void fail_allocations(bool on);
// On this thread: the next `allowed` allocations succeed and every later one fails, until
// fail_allocations(false).
void fail_allocations_after(std::size_t allowed);
// Allocations refused on this thread since failures were last turned on.
std::size_t refused_allocations();

// On every thread: each allocation of at least `bytes` fails, until called with 0. Memory that
// runs out where a job's large buffer is taken, on whichever thread runs it.
void fail_allocations_from(std::size_t bytes);
// Allocations refused by their size since fail_allocations_from last turned that on.
std::size_t refused_large_allocations();

}  // namespace velmo::testing
