#pragma once
// A raw answer written once, where the host hands it over: producers append the bytes as they
// come (from the network, from a file descriptor) and the responder passes the buffer on as it is.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velmo::host {

using Bytes = std::vector<std::uint8_t>;

class AnswerBuffer {
 public:
  virtual ~AnswerBuffer() = default;

  // Room for `total` bytes in all, taken at once, so a known length grows in one step.
  virtual std::expected<void, std::string> reserve(std::uint64_t total) = 0;
  // Adds the bytes at the end; what is already written is never copied again.
  virtual std::expected<void, std::string> append(std::span<const std::uint8_t> bytes) = 0;
  // Reads at most `most` bytes from `fd`'s current offset straight into the buffer; 0 at the
  // descriptor's end.
  virtual std::expected<std::size_t, std::string> append_from(int fd, std::size_t most) = 0;
  virtual std::uint64_t size() const = 0;
  // The bytes as one heap block, for a responder that takes only plain bytes.
  virtual Bytes take_bytes() = 0;
};

// Plain bytes in chunks: a reservation is one chunk, growth past it adds chunks that are joined
// once when the bytes are taken. Memory that cannot be had is an error of reserve and the appends.
class HeapAnswerBuffer final : public AnswerBuffer {
 public:
  std::expected<void, std::string> reserve(std::uint64_t total) override;
  std::expected<void, std::string> append(std::span<const std::uint8_t> bytes) override;
  std::expected<std::size_t, std::string> append_from(int fd, std::size_t most) override;
  std::uint64_t size() const override { return size_; }
  Bytes take_bytes() override;

 private:
  // The last chunk once it has room for `count` more bytes.
  std::expected<Bytes*, std::string> room_for(std::size_t count);

  std::vector<Bytes> chunks_;
  std::uint64_t size_ = 0;
};

std::unique_ptr<AnswerBuffer> new_heap_answer_buffer();

}  // namespace velmo::host
