#pragma once
// One running instance per user and machine: a lock file and a Unix socket in a private folder
// (the state folder's instance folder, core::AppFolders::instance), both reached through the open
// folder (so a long path does not matter). A later start sends one JSON line with its arguments and
// working folder to the running instance and ends once the instance acknowledges it; only peers of
// the same user are heard.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"

namespace velmo::host::gtk {

struct StartMessage {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const StartMessage&) const = default;
};

inline constexpr std::size_t kMaxStartMessage = 1 << 20;
// How long the running instance waits for a later start's whole line.
inline constexpr std::chrono::milliseconds kStartReadLimit{2000};
// How long a later start waits for the running instance to take its line.
inline constexpr std::chrono::milliseconds kHandOverLimit{5000};

// {"argv_b64":[...],"cwd_b64":"..."} and a line break: each argument and the folder as the
// Base64 of its bytes, so that names which are no UTF-8 arrive exactly as they were given.
std::string encode_start_message(const StartMessage& message);
// One line as written above; anything else gives nothing.
std::optional<StartMessage> decode_start_message(std::string_view line);

// The uid of the process at the other end of a connected Unix socket (SO_PEERCRED).
std::optional<uid_t> socket_peer_uid(int fd);

using PeerUid = std::function<std::optional<uid_t>(int fd)>;

// Reads one start message from a connected peer, the whole line within `limit`: refused unless
// the peer's uid is `own_uid`. The start is then acknowledged, and refused when the peer gave up
// before it read the acknowledgement (it ended, or had not read it `kHandOverLimit` later).
std::expected<StartMessage, std::string> receive_start(
    int fd, uid_t own_uid, const PeerUid& peer_uid = socket_peer_uid,
    std::chrono::milliseconds limit = kStartReadLimit);

class SingleInstance {
 public:
  // Either this process holds the lock (`listener()` is then the listening socket), or the
  // running instance acknowledged the start (`handed_over()`) within `hand_over_limit`, or the
  // error says why neither worked.
  static std::expected<SingleInstance, std::string> acquire(
      const std::filesystem::path& folder, const StartMessage& own,
      std::chrono::milliseconds hand_over_limit = kHandOverLimit);

  bool handed_over() const { return !listener_; }
  int listener() const { return listener_.get(); }

 private:
  core::UniqueFd lock_;
  core::UniqueFd listener_;
};

// Hands `own` over to an instance of an earlier version that holds the lock in one of `folders`
// (core::earlier_instance_folders(), which says what this is for): true once it took the start,
// false where none holds one there. Nothing is made or changed in them; two later starts looking
// at once keep nothing from each other.
std::expected<bool, std::string> hand_over_to_earlier(
    const std::vector<std::filesystem::path>& folders, const StartMessage& own,
    std::chrono::milliseconds hand_over_limit = kHandOverLimit);

// The private folder, open: created with mode 0700, or an existing one owned by this user whose
// mode is then set to 0700. Anything but a folder at its name (a link, a file, a FIFO, a socket)
// is removed first, never what a link names; another user's folder is refused.
std::expected<core::UniqueFd, std::string> private_folder(const std::filesystem::path& folder);

}  // namespace velmo::host::gtk
