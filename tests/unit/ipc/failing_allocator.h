#pragma once
// A test-only replacement of the global allocator that fails on demand: while failures are on for
// a thread, every operator new on it throws std::bad_alloc (the nothrow forms answer null).

#include <cstddef>

namespace velmo::testing {

void fail_allocations(bool on);
// Allocations refused on this thread since the last call to fail_allocations(true).
std::size_t refused_allocations();

}  // namespace velmo::testing
