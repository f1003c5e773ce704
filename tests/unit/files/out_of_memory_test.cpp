// Memory that runs out while a chosen file is read: the answer buffer says so as its error, and
// the read answers "could not read the file" however its job failed.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <string>

#include "core/os.h"
#include "failing_allocator.h"
#include "file_fixtures.h"
#include "files/local_media.h"
#include "hosted_app.h"

namespace velmo::files {
namespace {

namespace fs = std::filesystem;
using core::Json;
using fixtures::write_file;

const Json kCouldNotRead{{"code", "io"}, {"message", "could not read the file"}};

TEST(OutOfMemory, TheAnswerBufferGivesItsErrorWhenNoMemoryIsLeft) {
  fixtures::TempDir tmp;
  const fs::path file = write_file(tmp / "f.bin", "some bytes");
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const std::uint8_t byte = 1;
  const struct {
    const char* name;
    std::function<std::expected<void, std::string>(host::HeapAnswerBuffer&)> call;
  } cases[] = {
      {"reserve", [](host::HeapAnswerBuffer& b) { return b.reserve(1 << 20); }},
      {"a reservation no address space holds",
       [](host::HeapAnswerBuffer& b) { return b.reserve(std::uint64_t{1} << 62); }},
      {"append", [&](host::HeapAnswerBuffer& b) { return b.append(std::span(&byte, 1)); }},
      {"append_from",
       [&](host::HeapAnswerBuffer& b) -> std::expected<void, std::string> {
         auto n = b.append_from(fd.get(), 100);
         if (!n) return std::unexpected(n.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::HeapAnswerBuffer buffer;
    // A chunk is at least 64 KiB; the error's text is short.
    velmo::testing::fail_allocations_from(64 * 1024);
    std::expected<void, std::string> result;
    bool thrown = false;
    try {
      result = c.call(buffer);
    } catch (const std::exception&) {
      thrown = true;
    }
    velmo::testing::fail_allocations_from(0);
    ASSERT_FALSE(thrown);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), core::os_error_text(ENOMEM));
    EXPECT_EQ(buffer.size(), 0u);
  }
}

// A buffer that throws where it should answer: the read's job ends abnormally.
class ThrowingBuffer final : public host::AnswerBuffer {
 public:
  std::expected<void, std::string> reserve(std::uint64_t) override { throw std::bad_alloc(); }
  std::expected<void, std::string> append(std::span<const std::uint8_t>) override {
    throw std::bad_alloc();
  }
  std::expected<std::size_t, std::string> append_from(int, std::size_t) override {
    throw std::bad_alloc();
  }
  std::uint64_t size() const override { return 0; }
  host::Bytes take_bytes() override { return {}; }
};

TEST(OutOfMemory, ReadingAChosenFileAnswersCouldNotReadTheFile) {
  velmo::testing::TempHome home;
  velmo::testing::HostedApp hosted;
  fixtures::TempDir tmp;
  const fs::path file = write_file(tmp / "clip.mp4", std::string(1 << 20, 'v'));
  register_chosen_paths(hosted.app(), std::span(&file, 1));

  // The buffer of the file's length cannot be had.
  velmo::testing::fail_allocations_from(256 * 1024);
  const auto answer =
      hosted.invoke("read_local_media", {{"path", file.string()}, {"maxBytes", 1 << 21}});
  velmo::testing::fail_allocations_from(0);
  EXPECT_GT(velmo::testing::refused_large_allocations(), 0u);
  EXPECT_EQ(answer.value, kCouldNotRead);
  EXPECT_EQ(hosted.invoke("read_local_media", {{"path", file.string()}, {"maxBytes", 1 << 21}})
                .bytes.size(),
            std::size_t{1} << 20);

  // However the job fails, the read answers the same.
  ThrowingBuffer throwing;
  const auto read = read_chosen_file(hosted.app().runtime(), *hosted.app().state<NativePaths>(),
                                     file, 1 << 21, throwing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), ipc::make_error(ipc::ErrorCode::io, "could not read the file"));
}

}  // namespace
}  // namespace velmo::files
