#pragma once
// Sealed memfds, the one way bytes cross between the UI and the web process. Header-only so the
// extension, which links nothing but WebKit's extension library, shares it with the UI.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "core/huge_pages.h"

namespace velmo::host::bridge {

// Sealed against shrinking, growing and writing: the receiver can map it without fearing a later
// truncation (SIGBUS) or a change after its checks.
inline constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// A new memfd holding exactly `size` bytes, written with pwrite (never through a shared mapping)
// and sealed. Returns the descriptor, or -errno.
inline int write_sealed_memfd(const void* data, std::size_t size, const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -errno;
  auto fail = [fd](int err) {
    ::close(fd);
    return -err;
  };
  if (size > 0 && ::fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0 && errno != EOPNOTSUPP) {
    return fail(errno);
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, kRequiredSeals | F_SEAL_SEAL) != 0) return fail(errno);
  return fd;
}

// F_GET_SEALS fails on anything that is not a memfd: pipes, sockets, files, FUSE.
inline bool is_sealed_memfd(int fd) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & kRequiredSeals) == kRequiredSeals;
}

// Reads exactly `size` bytes from offset 0; false on a short read.
inline bool read_exactly(int fd, void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace detail {

inline constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// Bytes [from, to) of the memfd into out + from, one huge page of the destination at a time:
// each is made resident in one call (the advice only speeds up, so its failure is ignored) and
// read at once, while its zeroed pages are still in the cache.
inline bool read_pieces(int fd, unsigned char* out, std::size_t from, std::size_t to) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (std::size_t done = from; done < to;) {
    const auto at = reinterpret_cast<std::uintptr_t>(out + done);
    const std::size_t piece = std::min<std::size_t>(to - done, (at | (kHugePage - 1)) + 1 - at);
    const std::uintptr_t first = (at + page - 1) & ~(page - 1);  // whole pages only
    const std::uintptr_t last = (at + piece) & ~(page - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    for (std::size_t read = 0; read < piece;) {
      const ssize_t n =
          ::pread(fd, out + done + read, piece - read, static_cast<off_t>(done + read));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      read += static_cast<std::size_t>(n);
    }
    done += piece;
  }
  return true;
}

}  // namespace detail

// Answers from this size on are read by a few threads at once, each its own run of huge pages.
inline constexpr std::size_t kParallelRead = std::size_t{16} << 20;

// read_exactly into memory just allocated for the bytes and never touched. Left to the copy,
// every page of it would be a fault of its own in the middle of the copy; here it arrives in
// huge pages, made resident a piece ahead of the copy (memory already resident is only read
// into). Below one huge page the advice would only split the allocator's mappings.
inline bool read_into_fresh_memory(int fd, void* out, std::size_t size) {
  using detail::kHugePage;
  if (size < kHugePage) return read_exactly(fd, out, size);
  core::advise_huge_pages(out, size);
  auto* bytes = static_cast<unsigned char*>(out);
  const unsigned threads =
      size < kParallelRead ? 1u : std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  // Shares end on huge-page boundaries of the destination.
  const auto start = reinterpret_cast<std::uintptr_t>(out);
  auto boundary = [&](unsigned i) -> std::size_t {
    if (i >= threads) return size;
    const std::uintptr_t at = (start + size / threads * i + kHugePage - 1) & ~(kHugePage - 1);
    return std::min<std::size_t>(size, at - start);
  };
  std::vector<std::thread> helpers;
  std::atomic<bool> ok = true;
  unsigned started = 1;
  for (; started < threads; ++started) {
    try {
      helpers.emplace_back([&, from = boundary(started), to = boundary(started + 1)] {
        if (!detail::read_pieces(fd, bytes, from, to)) ok = false;
      });
    } catch (const std::system_error&) {
      break;  // the shares no thread took are read here
    }
  }
  if (!detail::read_pieces(fd, bytes, 0, boundary(1))) ok = false;
  if (started < threads && !detail::read_pieces(fd, bytes, boundary(started), size)) ok = false;
  for (auto& helper : helpers) helper.join();
  return ok;
}

}  // namespace velmo::host::bridge
