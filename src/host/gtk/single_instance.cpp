#include "host/gtk/single_instance.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/beneath.h"
#include "core/json.h"
#include "core/os.h"
#include "core/own_files.h"
#include "core/text.h"

namespace velmo::host::gtk {

namespace fs = std::filesystem;

std::string encode_start_message(const StartMessage& message) {
  core::Json args = core::Json::array();
  for (const auto& arg : message.args) args.push_back(core::base64_encode(arg));
  core::Json line = core::Json::object();
  line["argv_b64"] = std::move(args);
  line["cwd_b64"] = core::base64_encode(message.cwd);
  return core::write_json(line) + "\n";
}

std::optional<StartMessage> decode_start_message(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  static constexpr core::RecordKeys<2> kKeys = {"argv_b64", "cwd_b64"};
  auto parsed = core::parse_json_strict(line, core::DuplicateKeys::keep);
  if (!parsed) return std::nullopt;
  auto members = core::read_record(*parsed, kKeys);
  if (!members) return std::nullopt;
  const auto [argv, cwd] = *members;
  if (argv == nullptr || !argv->is_array() || cwd == nullptr || !cwd->is_string()) {
    return std::nullopt;
  }
  StartMessage out;
  for (const auto& arg : *argv) {
    if (!arg.is_string()) return std::nullopt;
    auto bytes = core::base64_decode(arg.get<std::string>());
    if (!bytes) return std::nullopt;
    out.args.push_back(std::move(*bytes));
  }
  auto folder = core::base64_decode(cwd->get<std::string>());
  if (!folder) return std::nullopt;
  out.cwd = std::move(*folder);
  return out;
}

std::optional<uid_t> socket_peer_uid(int fd) {
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

namespace {

using Clock = std::chrono::steady_clock;

// The running instance's answer once it has taken a start.
constexpr char kTakenByte = '\x06';

// "2 s", or the milliseconds when the limit is no whole number of seconds.
std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// Waits until `fd` is ready for `events`; false once the deadline has passed first.
std::expected<bool, std::string> ready_before(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int n = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::last_os_error_text());
    if (n > 0) return true;
  }
}

// The later start counts as handed over once it has read this byte, so the start is taken once
// the byte has left the socket's queue (read, whether or not the peer then stays a while) and
// dropped when the peer closes with it unread (the kernel resets the connection then). The wait
// outlasts the later start's own limit, after which it no longer reads the byte.
std::expected<void, std::string> acknowledge(int fd, std::chrono::milliseconds limit) {
  const std::string gone = "a later start gave up before it was taken";
  if (::send(fd, &kTakenByte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return std::unexpected(gone);
  const auto deadline = Clock::now() + limit;
  // Reading makes no event at this end, so the queue is looked at between short waits.
  constexpr auto kLook = std::chrono::milliseconds(20);
  while (true) {
    int unread = 0;
    if (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0) {
      // A peer that closes with the byte unread empties the queue too, but marks the reset on
      // this end first.
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        return std::unexpected(gone);
      }
      return {};
    }
    if (Clock::now() >= deadline) return std::unexpected(gone);
    auto ready = ready_before(fd, POLLIN, std::min(deadline, Clock::now() + kLook));
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) continue;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 0) return {};
    if (n > 0) return std::unexpected(std::string("the start is not readable"));
    return std::unexpected(gone);
  }
}

}  // namespace

std::expected<StartMessage, std::string> receive_start(int fd, uid_t own_uid,
                                                       const PeerUid& peer_uid,
                                                       std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const auto uid = peer_uid(fd);
  if (!uid) return std::unexpected(std::string("the peer's user cannot be read"));
  if (*uid != own_uid) {
    return std::unexpected("refused a start handed over by user " + std::to_string(*uid));
  }
  std::string line;
  std::size_t end = std::string::npos;
  char buffer[4096];
  while (end == std::string::npos) {
    // One limit for the whole line, however the peer spreads its bytes.
    auto ready = ready_before(fd, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) {
      return std::unexpected("the start did not arrive within " + describe_limit(limit));
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::unexpected(core::last_os_error_text());
    if (n == 0) break;
    const std::size_t searched = line.size();
    line.append(buffer, static_cast<std::size_t>(n));
    end = line.find('\n', searched);
    if (line.size() > kMaxStartMessage && (end == std::string::npos || end >= kMaxStartMessage)) {
      return std::unexpected(std::string("the start is too long"));
    }
  }
  if (end == std::string::npos) return std::unexpected(std::string("the start ended early"));
  auto message = decode_start_message(std::string_view(line).substr(0, end + 1));
  if (!message) return std::unexpected(std::string("the start is not readable"));
  if (auto taken = acknowledge(fd, kHandOverLimit); !taken) {
    return std::unexpected(taken.error());
  }
  return *message;
}

std::expected<core::UniqueFd, std::string> private_folder(const fs::path& folder) {
  // A link, a file, a FIFO or a socket at its name is taken away (never what a link names) and
  // the folder made afresh; a folder stays, and must be this user's.
  auto fd = core::open_own_folder(
      folder, {.make = true, .mode = 0700, .replace_other = true, .private_to_user = true});
  if (fd) return std::move(*fd);
  return std::unexpected(core::own_folder_failure(folder, fd.error()));
}

namespace {

constexpr const char* kSocketName = "instance.sock";
constexpr const char* kLockName = "instance.lock";

// The socket named through the open folder: short whatever the folder's own path, and always the
// folder that was checked.
sockaddr_un socket_address(int folder_fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder_fd,
                kSocketName);
  return address;
}

// The lock file, never through a link: anything but a regular file at its name (a link, a FIFO,
// an empty folder) is taken away and the file made afresh.
std::expected<core::UniqueFd, std::string> open_lock_file(int folder_fd) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    core::UniqueFd fd(::openat(folder_fd, kLockName,
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat info {};
    if (fd && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) return fd;
    const int err = fd ? 0 : errno;
    if (err != 0 && err != ELOOP && err != EISDIR && err != ENXIO) {
      return std::unexpected("cannot open the lock file: " + core::os_error_text(err));
    }
    // A regular file there now is another start's lock: taken as it is on the next round.
    struct stat found {};
    if (::fstatat(folder_fd, kLockName, &found, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(found.st_mode)) {
      continue;
    }
    if (::unlinkat(folder_fd, kLockName, 0) != 0 &&
        ::unlinkat(folder_fd, kLockName, AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return std::unexpected("cannot open the lock file: " + core::last_os_error_text());
    }
  }
  return std::unexpected(std::string("cannot open the lock file: its name keeps being taken"));
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    auto ready = ready_before(fd, POLLOUT, deadline);
    if (!ready || !*ready) return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The running instance may hold the lock a moment before it listens; a stopped or hung one must
// not keep this start waiting, so everything happens within `limit`.
std::expected<void, std::string> hand_over(const sockaddr_un& address, const StartMessage& own,
                                           std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const std::string unanswered =
      "the running instance did not take this start within " + describe_limit(limit);
  std::string last_error;
  while (Clock::now() < deadline) {
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(core::last_os_error_text());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      if (!send_all(fd.get(), encode_start_message(own), deadline)) {
        return std::unexpected(Clock::now() < deadline ? core::last_os_error_text() : unanswered);
      }
      // Taken only when the running instance says so; closing without reading its byte tells
      // it that this start gave up.
      while (true) {
        auto ready = ready_before(fd.get(), POLLIN, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(unanswered);
        char byte;
        const ssize_t n = ::recv(fd.get(), &byte, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n == 1 && byte == kTakenByte) return {};
        return std::unexpected("the running instance refused this start" +
                               std::string(n < 0 ? ": " + core::last_os_error_text() : ""));
      }
    }
    last_error = core::last_os_error_text();
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(100), deadline - Clock::now()));
  }
  return std::unexpected(unanswered + (last_error.empty() ? "" : ": " + last_error));
}

}  // namespace

std::expected<bool, std::string> hand_over_to_earlier(const std::vector<fs::path>& folders,
                                                      const StartMessage& own,
                                                      std::chrono::milliseconds hand_over_limit) {
  for (const auto& folder : folders) {
    // Earlier versions made the folder and the lock as this one does, and spoke the same
    // protocol on the socket; anything else there is not theirs.
    const core::UniqueFd folder_fd(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!folder_fd || ::fstat(folder_fd.get(), &info) != 0 || info.st_uid != ::getuid()) continue;
    const core::UniqueFd lock(
        ::openat(folder_fd.get(), kLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!lock || ::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // Shared, so that starts looking at once do not take it from each other; the running
    // instance holds it exclusively.
    if (::flock(lock.get(), LOCK_SH | LOCK_NB) == 0) continue;
    if (errno != EWOULDBLOCK) continue;
    if (auto sent = hand_over(socket_address(folder_fd.get()), own, hand_over_limit); !sent) {
      return std::unexpected(sent.error());
    }
    return true;
  }
  return false;
}

std::expected<SingleInstance, std::string> SingleInstance::acquire(
    const fs::path& folder, const StartMessage& own, std::chrono::milliseconds hand_over_limit) {
  auto folder_fd = private_folder(folder);
  if (!folder_fd) return std::unexpected(folder_fd.error());
  const sockaddr_un address = socket_address(folder_fd->get());

  SingleInstance out;
  auto lock = open_lock_file(folder_fd->get());
  if (!lock) return std::unexpected(lock.error());
  out.lock_ = std::move(*lock);
  if (::flock(out.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(core::last_os_error_text());
    if (auto sent = hand_over(address, own, hand_over_limit); !sent)
      return std::unexpected(sent.error());
    out.lock_.reset();
    return out;
  }
  // The lock is ours, so a socket left there belongs to an instance that ended.
  ::unlinkat(folder_fd->get(), kSocketName, 0);
  out.listener_ = core::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!out.listener_ ||
      ::bind(out.listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
          0 ||
      ::listen(out.listener_.get(), 16) != 0) {
    return std::unexpected("cannot listen for later starts: " + core::last_os_error_text());
  }
  return out;
}

}  // namespace velmo::host::gtk
