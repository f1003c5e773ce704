#pragma once
// What the process settles before it opens or writes anything of its own.

#include <sys/types.h>

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace velmo::core {

// Descriptors 0 to 2 opened on /dev/null where they are closed: a launcher may close them, and the
// next file opened (the instance lock) would then take one and receive the program's diagnostics.
// Must run before anything else is opened.
void open_standard_streams();

// The variables naming the folders a start writes beneath, in the order they are looked at.
inline constexpr std::array<const char*, 5> kUserFolderVariables = {
    "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};

// The line that ends a start with effective user `euid` 0 where one of kUserFolderVariables (its
// value as `value_of` gives it) names a folder of another user, or a place not made yet whose
// nearest existing folder is another user's (links followed, as what is written lands where they
// lead): what root makes there (folders, the desktop entry, the default-handler list, the
// instance's lock) shuts that user out of the program. Nothing for any other user, or where
// every one that is set and absolute leads to root's own folders.
std::optional<std::string> folder_of_another_user(
    uid_t euid, const std::function<const char*(const char*)>& value_of);

}  // namespace velmo::core
