#pragma once
// What the process settles before it opens or writes anything of its own.

#include <sys/types.h>

#include <optional>
#include <string>

namespace velmo::core {

// Descriptors 0 to 2 opened on /dev/null where they are closed: a launcher may close them, and the
// next file opened (the instance lock) would then take one and receive the program's diagnostics.
// Must run before anything else is opened.
void open_standard_streams();

// The line that ends a start with effective user `euid` 0 and a `home` (the value of HOME) that
// is an existing folder of another user: what root makes there (folders, the desktop entry, the
// default-handler list) shuts that user out of the program. Nothing for any other user, an unset,
// relative or missing home, or root's own.
std::optional<std::string> home_of_another_user(uid_t euid, const char* home);

}  // namespace velmo::core
