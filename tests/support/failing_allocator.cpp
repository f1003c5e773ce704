/*
 * Replaces the global operator new and delete with versions over malloc and free that can refuse
 * on request. The throwing and nothrow forms of new both ask refuse() first, then allocate.
 * Refusal has two independent switches: a per-thread one with a budget of allocations that still
 * succeed, and a process-wide size threshold held in atomics. Each switch keeps its own count.
 */
#include "failing_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace velmo::testing {

namespace {

// These are plain constant-initialised values, so touching them inside operator new cannot itself
// allocate and recurse.
thread_local bool failing = false;
thread_local std::size_t allowed = 0;
thread_local std::size_t refused = 0;
std::atomic<std::size_t> large_from{0};
std::atomic<std::size_t> refused_large{0};

bool refuse(std::size_t size) {
  // The size rule comes first, so an allocation it refuses neither uses up the thread's budget nor
  // adds to refused.
  if (const std::size_t from = large_from.load(std::memory_order_relaxed); from && size >= from) {
    refused_large.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (!failing) return false;
  // With allowed at 2, two allocations pass and bring it to 0; the third is refused and counted.
  if (allowed > 0) {
    --allowed;
    return false;
  }
  ++refused;
  return true;
}

void* allocate(std::size_t size, std::size_t alignment) {
  // operator new must return a non-null pointer even for zero bytes, which malloc(0) does not
  // promise.
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become (100 + 63) / 64 * 64 =
  // 128.
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  if (refuse(size)) throw std::bad_alloc();
  if (void* p = allocate(size, alignment)) return p;
  throw std::bad_alloc();
}

void* allocate_or_null(std::size_t size, std::size_t alignment) noexcept {
  return refuse(size) ? nullptr : allocate(size, alignment);
}

}  // namespace

void fail_allocations(bool on) {
  // Turning failures off keeps the count, so a test can stop them first and read
  // refused_allocations() afterwards.
  if (on) refused = 0;
  allowed = 0;
  failing = on;
}

void fail_allocations_after(std::size_t count) {
  fail_allocations(true);
  // Set after fail_allocations(true), which resets the budget to 0.
  allowed = count;
}

std::size_t refused_allocations() {
  return refused;
}

void fail_allocations_from(std::size_t bytes) {
  // The count is cleared before the threshold takes effect; a call with 0 leaves it readable.
  if (bytes != 0) refused_large.store(0, std::memory_order_relaxed);
  large_from.store(bytes, std::memory_order_relaxed);
}

std::size_t refused_large_allocations() {
  return refused_large.load(std::memory_order_relaxed);
}

}  // namespace velmo::testing

using velmo::testing::allocate_or_null;
using velmo::testing::allocate_or_throw;

constexpr std::size_t kPlain = alignof(std::max_align_t);

void* operator new(std::size_t size) {
  return allocate_or_throw(size, kPlain);
}
void* operator new[](std::size_t size) {
  return allocate_or_throw(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, kPlain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, static_cast<std::size_t>(alignment));
}

// malloc and aligned_alloc memory both go back through free, so the delete forms can ignore size
// and alignment.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
