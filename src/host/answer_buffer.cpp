#include "host/answer_buffer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "core/huge_pages.h"
#include "core/os.h"

namespace velmo::host {

namespace {
constexpr std::size_t kSmallestChunk = 64 * 1024;

// Large chunks are filled faster in huge pages.
constexpr std::size_t kHugePagesWorthIt = 4 << 20;

// Taken whole before it joins the others, so a chunk that cannot be had leaves nothing behind.
Bytes& new_chunk(std::vector<Bytes>& chunks, std::size_t capacity) {
  Bytes chunk;
  chunk.reserve(capacity);
  if (chunk.capacity() >= kHugePagesWorthIt)
    core::advise_huge_pages(chunk.data(), chunk.capacity());
  return chunks.emplace_back(std::move(chunk));
}

// Memory that cannot be had is this buffer's error, as its interface says, not an exception.
std::string out_of_memory() {
  return core::os_error_text(ENOMEM);
}

// Runs `take`, which takes memory; false when that memory cannot be had.
template <class Take>
bool memory_had(Take&& take) {
  try {
    take();
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return false;
}

}  // namespace

std::expected<void, std::string> HeapAnswerBuffer::reserve(std::uint64_t total) {
  if (total <= size_) return {};
  if (total > std::numeric_limits<std::size_t>::max()) return std::unexpected(out_of_memory());
  const bool had = memory_had([&] {
    if (chunks_.empty()) {
      new_chunk(chunks_, static_cast<std::size_t>(total));
    } else if (chunks_.back().capacity() - chunks_.back().size() < total - size_) {
      new_chunk(chunks_, static_cast<std::size_t>(total - size_));
    }
  });
  if (!had) return std::unexpected(out_of_memory());
  return {};
}

std::expected<Bytes*, std::string> HeapAnswerBuffer::room_for(std::size_t count) {
  if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < count) {
    // Each new chunk about as large as all before it: few chunks, nothing moved.
    const std::size_t next = std::max({kSmallestChunk, count, static_cast<std::size_t>(size_)});
    if (!chunks_.empty() && chunks_.back().empty()) chunks_.pop_back();
    if (!memory_had([&] { new_chunk(chunks_, next); })) return std::unexpected(out_of_memory());
  }
  return &chunks_.back();
}

std::expected<void, std::string> HeapAnswerBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  // A chunk with some room takes what fits; the rest starts the next one.
  if (!chunks_.empty()) {
    Bytes& last = chunks_.back();
    const std::size_t fits = std::min(bytes.size(), last.capacity() - last.size());
    last.insert(last.end(), bytes.begin(), bytes.begin() + fits);
    size_ += fits;
    bytes = bytes.subspan(fits);
    if (bytes.empty()) return {};
  }
  auto chunk = room_for(bytes.size());
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  (*chunk)->insert((*chunk)->end(), bytes.begin(), bytes.end());
  size_ += bytes.size();
  return {};
}

std::expected<std::size_t, std::string> HeapAnswerBuffer::append_from(int fd, std::size_t most) {
  if (most == 0) return 0;
  auto room = chunks_.empty() || chunks_.back().capacity() == chunks_.back().size()
                  ? room_for(most)
                  : std::expected<Bytes*, std::string>(&chunks_.back());
  if (!room) return std::unexpected(std::move(room.error()));
  Bytes& chunk = **room;
  const std::size_t before = chunk.size();
  const std::size_t count = std::min(most, chunk.capacity() - before);
  chunk.resize(before + count);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data() + before, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      chunk.resize(before);
      return std::unexpected(std::string(std::strerror(error)));
    }
    chunk.resize(before + static_cast<std::size_t>(n));
    size_ += static_cast<std::size_t>(n);
    return static_cast<std::size_t>(n);
  }
}

Bytes HeapAnswerBuffer::take_bytes() {
  std::erase_if(chunks_, [](const Bytes& chunk) { return chunk.empty(); });
  Bytes out;
  if (chunks_.size() == 1) {
    out = std::move(chunks_.front());
  } else if (!chunks_.empty()) {
    out.reserve(static_cast<std::size_t>(size_));
    for (const auto& chunk : chunks_) out.insert(out.end(), chunk.begin(), chunk.end());
  }
  chunks_.clear();
  size_ = 0;
  return out;
}

std::unique_ptr<AnswerBuffer> new_heap_answer_buffer() {
  return std::make_unique<HeapAnswerBuffer>();
}

}  // namespace velmo::host
