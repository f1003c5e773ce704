#pragma once
// Header-only, so that the page extension, which links no library of ours, can use it too.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace velmo::core {

// Filling fresh memory costs one page fault per 4 KiB page at its first touch, which dominates a
// large buffer; this asks the kernel for transparent huge pages over the whole pages of
// [data, data + size) (advice only, ignored where the system turns them off).
inline void advise_huge_pages(void* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + size) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace velmo::core
