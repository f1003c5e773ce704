// The desktop host's checks that need no display: what the UI accepts from the web process, which
// folder it lets WebKit load the page extension from, and when it gives up restarting the web
// process.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "host/gtk/bridge_folder.h"
#include "host/gtk/memfd.h"
#include "host/gtk/web_process_restarts.h"
#include "host/gtk/webext/sealed_memfd.h"

namespace velmo::host::gtk {
namespace {

namespace fs = std::filesystem;

// errno is looked at only after fcntl has failed, since a call that succeeds leaves an old value
// in it.
bool is_closed(int fd) {
  return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// The bytes must be written before the seals are added, since F_SEAL_WRITE refuses later writes.
// MFD_ALLOW_SEALING is needed because a memfd made without it takes no further seals. With `seals`
// 0 the file stays unsealed.
UniqueFd memfd_with(const std::string& bytes, int seals) {
  UniqueFd fd(::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (seals) {
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

// Together these fix both the size and the contents. F_SEAL_SEAL is not part of the set: the cases
// below expect a body to be accepted with or without it.
constexpr int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

TEST(SealedBody, OnlySealedMemfdsOfTheDeclaredSizeWithinTheLimitAreMapped) {
  const fs::path file = fs::temp_directory_path() / ("velmo-body-" + std::to_string(::getpid()));
  std::ofstream(file) << "0123456789";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[1]);

  struct Case {
    const char* what;
    UniqueFd fd;
    std::uint64_t declared;
    std::uint64_t limit;
    bool accepted;
  };
  // The array is not const because each descriptor is moved out of its case. A sealed body must
  // have exactly the declared size, and that size may not exceed the limit: 10 bytes declared as
  // 10 pass a limit of 10 but not one of 9, and declaring 9 or 11 fails even under a limit of 100.
  Case cases[] = {
      {"sealed, exact size", memfd_with("0123456789", kSealed), 10, 10, true},
      {"sealed and sealed against more seals", memfd_with("0123456789", kSealed | F_SEAL_SEAL), 10,
       100, true},
      {"empty", memfd_with("", kSealed), 0, 0, true},
      {"unsealed", memfd_with("0123456789", 0), 10, 100, false},
      {"writable", memfd_with("0123456789", F_SEAL_SHRINK | F_SEAL_GROW), 10, 100, false},
      {"declared shorter", memfd_with("0123456789", kSealed), 9, 100, false},
      {"declared longer", memfd_with("0123456789", kSealed), 11, 100, false},
      {"over the limit", memfd_with("0123456789", kSealed), 10, 9, false},
      {"a regular file", UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), 10, 100, false},
      {"a pipe", UniqueFd(pipe_fds[0]), 0, 100, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The number is kept because c.fd no longer holds the descriptor after the move below.
    const int raw = c.fd.get();
    ASSERT_GE(raw, 0);
    auto body = map_sealed_body(std::move(c.fd), c.declared, c.limit);
    EXPECT_EQ(body.has_value(), c.accepted) << (body ? "" : body.error());
    // Checked while `body` is still held: an accepted body must stay readable through its mapping
    // alone, without the descriptor.
    EXPECT_TRUE(is_closed(raw));  // on every path
    if (body && c.declared > 0) {
      const auto bytes = (*body)->bytes();
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123456789");
    }
  }
  fs::remove(file);
}

TEST(SealedBody, AnswersAreWrittenWholeAndSealed) {
  std::vector<std::uint8_t> bytes(1001);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  auto fd = sealed_memfd(bytes, "answer");
  ASSERT_TRUE(fd.has_value()) << fd.error();
  EXPECT_TRUE(bridge::is_sealed_memfd(fd->get()));
  EXPECT_EQ(::fcntl(fd->get(), F_GET_SEALS) & F_SEAL_SEAL, F_SEAL_SEAL);
  // The write seal makes this fail. pwrite is used because it leaves the file offset alone in any
  // case.
  EXPECT_EQ(::pwrite(fd->get(), "x", 1, 0), -1);
  std::vector<std::uint8_t> back(bytes.size());
  ASSERT_TRUE(bridge::read_exactly(fd->get(), back.data(), back.size()));
  EXPECT_EQ(back, bytes);
  struct stat info {};
  ASSERT_EQ(::fstat(fd->get(), &info), 0);
  // The file is exactly as long as the answer, without padding to a whole page.
  EXPECT_EQ(info.st_size, 1001);
}

// The extension's read of a raw answer into fresh memory: below one huge page, across huge-page
// boundaries at odd offsets, and shared among threads; every byte lands where it belongs, none
// beside the buffer is touched, and a memfd shorter than the answer fails the read.
TEST(SealedBody, AnswersAreReadIntoFreshMemoryExactly) {
  // 2 MiB, the huge-page size this test aligns to.
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  struct Case {
    std::size_t offset;  // of the buffer from a huge-page boundary
    std::size_t size;
    std::size_t short_by = 0;  // the memfd holds this many bytes less
  };
  // The odd offsets give ragged ends. With offset kHuge - 5 and size 5 * kHuge + 11, the buffer
  // has 5 bytes in its first huge page, then five whole ones, then 6 bytes in a last one. The
  // sizes from kParallelRead up reach the shared read, and the last two cases leave the memfd
  // short by one byte and by a whole huge page.
  const Case cases[] = {
      {0, kHuge - 1},
      {0, kHuge},
      {1, kHuge + 3},
      {4096, 3 * kHuge},
      {kHuge - 5, 5 * kHuge + 11},
      {0, bridge::kParallelRead},
      {7, bridge::kParallelRead + 3 * kHuge + 1},
      {0, bridge::kParallelRead + 3 * kHuge, 1},
      {kHuge - 5, 5 * kHuge + 11, kHuge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "offset " << c.offset << ", size " << c.size << ", short by " << c.short_by);
    std::vector<std::uint8_t> bytes(c.size - c.short_by);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // i * 31 alone repeats every 256 bytes, so a block copied to the wrong MiB would look right.
      // The shifted term adds one per MiB: byte 0 is 7 and byte 1 << 20 is 8.
      bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 20) + 7);
    }
    auto fd = sealed_memfd(bytes, "answer");
    ASSERT_TRUE(fd.has_value()) << fd.error();
    // Untouched memory, huge-page aligned, with a guard page of known bytes on either side.
    const std::size_t span = c.offset + c.size + 2 * kHuge;
    // The extra huge page makes up for what rounding the start upwards can lose, so the whole span
    // still fits behind `base`.
    void* mapped =
        ::mmap(nullptr, span + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    // Rounds up to the next huge-page boundary: a mapping at 5 MiB gives 6 MiB, and one already on
    // a boundary stays where it is.
    auto* base = reinterpret_cast<std::uint8_t*>(
        (reinterpret_cast<std::uintptr_t>(mapped) + kHuge - 1) & ~(kHuge - 1));
    std::uint8_t* out = base + kHuge + c.offset;
    // Only the bytes beside the buffer are written here; the buffer itself must stay untouched
    // until the read, which is meant for fresh memory.
    std::fill(out - 4096, out, 0xa5);
    std::fill(out + c.size, out + c.size + 4096, 0x5a);

    const bool read = bridge::read_into_fresh_memory(fd->get(), out, c.size);
    EXPECT_EQ(read, c.short_by == 0);
    if (read) {
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), out));
    }
    // Checked after a failed read as well: a short memfd must not lead to writes outside the
    // buffer either.
    EXPECT_TRUE(std::all_of(out - 4096, out, [](std::uint8_t b) { return b == 0xa5; }));
    EXPECT_TRUE(
        std::all_of(out + c.size, out + c.size + 4096, [](std::uint8_t b) { return b == 0x5a; }));
    ::munmap(mapped, span + kHuge);
  }
}

// Both kinds of answer buffer, fed in pieces or from a file, with and without a reservation,
// around the size where the memfd buffer leaves the heap.
TEST(AnswerBuffers, HoldExactlyWhatWasWritten) {
  constexpr std::uint64_t edge = MemfdAnswerBuffer::kSmallest;
  // The sizes lie just below, at and just above the edge, and the largest is no multiple of the
  // piece sizes: (3 << 20) + 7 bytes make 767 pieces of 4099 and a last one of 1802.
  const std::uint64_t sizes[] = {0, 1, 1001, edge - 1, edge, edge + 1, (3u << 20) + 7};
  const fs::path file = fs::temp_directory_path() / ("velmo-answer-" + std::to_string(getpid()));
  for (const std::uint64_t size : sizes) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before append_from reads it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    for (const bool memfd : {false, true}) {
      for (const bool from_file : {false, true}) {
        for (const bool reserved : {false, true}) {
          SCOPED_TRACE(testing::Message() << size << " memfd " << memfd << " file " << from_file
                                          << " reserved " << reserved);
          std::unique_ptr<AnswerBuffer> buffer;
          if (memfd)
            buffer = std::make_unique<MemfdAnswerBuffer>();
          else
            buffer = new_heap_answer_buffer();
          if (reserved) {
            ASSERT_TRUE(buffer->reserve(size));
          }
          if (from_file) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            for (;;) {
              auto n = buffer->append_from(fd, 65537);
              ASSERT_TRUE(n) << n.error();
              // Zero bytes appended means the end of the file. For size 0 that is the first
              // answer, so the buffer has to hold up without any data.
              if (*n == 0) break;
            }
            ::close(fd);
          } else {
            for (std::size_t done = 0; done < size; done += 4099) {
              const auto piece =
                  std::span(bytes).subspan(done, std::min<std::size_t>(4099, size - done));
              ASSERT_TRUE(buffer->append(piece));
            }
          }
          ASSERT_EQ(buffer->size(), size);
          auto* in_memfd = dynamic_cast<MemfdAnswerBuffer*>(buffer.get());
          // A MemfdAnswerBuffer can still hold a small answer on the heap, so its type alone does
          // not decide how the bytes are taken. The cast gives null for the heap buffer, and both
          // of those cases end in take_bytes.
          if (in_memfd && in_memfd->in_memfd()) {
            auto sealed = in_memfd->seal();
            ASSERT_TRUE(sealed) << sealed.error();
            // Uses the same check as for bodies from the web process, with the size as both
            // declaration and limit, so the sealed file must have exactly that length and the
            // needed seals.
            auto body = map_sealed_body(std::move(*sealed), size, size);
            ASSERT_TRUE(body) << body.error();
            EXPECT_TRUE(std::ranges::equal((*body)->bytes(), bytes));
          } else {
            EXPECT_EQ(buffer->take_bytes(), bytes);
          }
        }
      }
    }
  }
  fs::remove(file);
}

// Each test starts from a folder that should pass, holding just the module, and the refusal tests
// then change one thing about it or about the arguments.
class BridgeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart; what an earlier process
    // with the same id left behind is removed first.
    root_ = fs::temp_directory_path() / ("velmo-bridge-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    folder_ = root_ / kBridgeFolderName;
    fs::create_directories(folder_);
    // Set outright because the umask would otherwise decide the modes: 0755 for the folder here
    // and 0644 for the module below.
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(folder_ / kBridgeModuleName) << "module";
    fs::permissions(folder_ / kBridgeModuleName, fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read |
                                                     fs::perms::others_read);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path folder_;
};

TEST_F(BridgeFolder, AFolderHoldingOnlyTheExtensionIsAccepted) {
  // The user's folder given here lies beside the module's folder, not around it, so it is no
  // reason to refuse.
  auto checked = checked_bridge_folder(folder_, {root_ / "home/.local/share/app"});
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(*checked, fs::canonical(folder_));
}

TEST_F(BridgeFolder, FoldersOthersCouldChangeAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
  };
  const Case cases[] = {
      {"group-writable folder",
       [](const fs::path& f) {
         fs::permissions(f, fs::perms::group_write, fs::perm_options::add);
       }},
      {"world-writable module",
       [](const fs::path& f) {
         fs::permissions(f / kBridgeModuleName, fs::perms::others_write, fs::perm_options::add);
       }},
      {"a second module", [](const fs::path& f) { std::ofstream(f / "libother.so") << "x"; }},
      {"module missing", [](const fs::path& f) { fs::remove(f / kBridgeModuleName); }},
      {"module is a link",
       [](const fs::path& f) {
         // The link leads to the genuine module, moved out of the folder, so only its being a link
         // can be the reason for the refusal.
         fs::rename(f / kBridgeModuleName, f.parent_path() / "real.so");
         fs::create_symlink(f.parent_path() / "real.so", f / kBridgeModuleName);
       }},
      {"folder missing", [](const fs::path& f) { fs::remove_all(f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds the folder for each case, so that the damage of the one before cannot cause the
    // refusal.
    TearDown();
    SetUp();
    c.spoil(folder_);
    // No user's folders are passed, which leaves the case's own change as the reason.
    auto checked = checked_bridge_folder(folder_, {});
    EXPECT_FALSE(checked.has_value());
  }
}

TEST_F(BridgeFolder, TheUsersOwnFoldersAreRefused) {
  // Anything the user (or a page) can drop into its data folder would run in the web process.
  auto checked = checked_bridge_folder(folder_, {root_});
  ASSERT_FALSE(checked.has_value());
  EXPECT_NE(checked.error().find("inside the user's folder"), std::string::npos);
}

// Each step is an end of the web process (with the pause it should bring, 0 for a reload at
// once) or a reload after a stop, at a time in milliseconds from the first load.
TEST(WebProcessRestarts, AFewQuickEndsStopTheReloadsAndTheStopLastsWhileThePageKeepsDying) {
  // pause_s counts only for ends; a reload step has no answer to compare.
  struct Step {
    bool end;
    int at_ms;
    int pause_s = 0;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  constexpr bool kEnd = true, kReload = false;
  // Three ends within less than 30 s bring a pause: the first at 0 still counts at 29999 but no
  // longer at 30000. While each reload dies quickly, the pause doubles from 60 s to 120, 240, 480
  // and 960, and stays at 960. In the last case the reload at 62000 lives until 100000, which is
  // 38 s, so the count starts afresh: two ends go without a pause and the third brings 60 again.
  const Case cases[] = {
      {"three ends in a short time", {{kEnd, 0}, {kEnd, 1000}, {kEnd, 2000, 60}}},
      {"ends spread out", {{kEnd, 0}, {kEnd, 20000}, {kEnd, 40000}, {kEnd, 60000}, {kEnd, 80000}}},
      {"the third end just within the short time", {{kEnd, 0}, {kEnd, 10000}, {kEnd, 29999, 60}}},
      {"the third end just after it", {{kEnd, 0}, {kEnd, 10000}, {kEnd, 30000}}},
      {"every reload after the stop dies at once",
       {{kEnd, 0},
        {kEnd, 1000},
        {kEnd, 2000, 60},
        {kReload, 62000},
        {kEnd, 63000, 120},
        {kReload, 183000},
        {kEnd, 184000, 240},
        {kReload, 424000},
        {kEnd, 425000, 480},
        {kReload, 905000},
        {kEnd, 906000, 960},
        {kReload, 1866000},
        {kEnd, 1867000, 960}}},
      {"the page lives past the short time after a reload",
       {{kEnd, 0},
        {kEnd, 1000},
        {kEnd, 2000, 60},
        {kReload, 62000},
        {kEnd, 100000},
        {kEnd, 101000},
        {kEnd, 102000, 60}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WebProcessRestarts restarts;
    const auto start = WebProcessRestarts::Clock::now();
    for (const auto& step : c.steps) {
      // The times are passed in, so half an hour of restarts is played through without waiting.
      const auto now = start + std::chrono::milliseconds(step.at_ms);
      if (!step.end) {
        restarts.on_reload(now);
        continue;
      }
      const auto pause = restarts.on_end(now);
      // No pause at all is compared as 0, the value of a reload at once.
      EXPECT_EQ(pause.value_or(std::chrono::seconds(0)).count(), step.pause_s) << step.at_ms;
    }
  }
}

}  // namespace
}  // namespace velmo::host::gtk
