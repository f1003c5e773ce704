#pragma once
// Byte buffers between the UI and the web process: sealed memfds, checked on receipt and mapped
// read-only, or written with pwrite and sealed before they are handed over.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/unique_fd.h"
#include "host/answer_buffer.h"

namespace velmo::host::gtk {

using core::UniqueFd;

// A read-only view of a received body; the mapping lives as long as this object.
class SealedBody {
 public:
  SealedBody(const void* data, std::size_t size) : data_(data), size_(size) {}
  SealedBody(const SealedBody&) = delete;
  SealedBody& operator=(const SealedBody&) = delete;
  ~SealedBody();
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(data_), size_};
  }

 private:
  const void* data_;
  std::size_t size_;
};

// Accepts only a memfd sealed against shrinking, growing and writing, exactly `declared` bytes
// long and at most `limit`. The descriptor is closed whatever the outcome.
std::expected<std::shared_ptr<const SealedBody>, std::string> map_sealed_body(
    UniqueFd fd, std::uint64_t declared, std::uint64_t limit);

// A new memfd holding exactly `bytes`, written with pwrite and sealed.
std::expected<UniqueFd, std::string> sealed_memfd(std::span<const std::uint8_t> bytes,
                                                  const char* name);

// A raw answer written straight into the memfd the page receives: small answers stay on the heap,
// larger ones move to a memfd once and grow there with ftruncate, then are sealed as they are.
class MemfdAnswerBuffer final : public AnswerBuffer {
 public:
  // Answers below this many bytes stay on the heap.
  static constexpr std::uint64_t kSmallest = 128 * 1024;

  std::expected<void, std::string> reserve(std::uint64_t total) override;
  std::expected<void, std::string> append(std::span<const std::uint8_t> bytes) override;
  std::expected<std::size_t, std::string> append_from(int fd, std::size_t most) override;
  std::uint64_t size() const override { return fd_ ? size_ : heap_.size(); }
  Bytes take_bytes() override;

  bool in_memfd() const { return static_cast<bool>(fd_); }
  // The memfd cut to the answer's size and sealed; the buffer is empty afterwards.
  std::expected<UniqueFd, std::string> seal();

 private:
  std::expected<void, std::string> move_to_memfd(std::uint64_t total);
  std::expected<void, std::string> grow_to(std::uint64_t needed, bool exact);

  HeapAnswerBuffer heap_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;       // bytes written
  std::uint64_t allocated_ = 0;  // the memfd's length
};

}  // namespace velmo::host::gtk
