#pragma once
// The command permission tables: which host commands the page may call, and the access decision
// taken for every call before it reaches a command.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/glob.h"

namespace velmo::config {

// One way a host command may be called.
struct CommandGrant {
  bool local = true;                   // a page of the embedded front end
  std::vector<Glob> window_patterns;   // on the calling window's label
  std::vector<Glob> webview_patterns;  // on the calling web view's label
  std::optional<std::uint64_t> scope;
  bool operator==(const CommandGrant&) const = default;
};

using CommandTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct AccessTables {
  CommandTable allowed;  // "plugin:<plug-in>|<command>" -> grants
  CommandTable denied;   // a key here refuses the command
  bool own_manifest_present = false;
};

// The granted host commands, every grant local and for windows matching `window_pattern`; fails
// when the pattern does not compile (it is compiled once per grant).
std::expected<AccessTables, std::string> build_access_tables(std::string_view window_pattern);

// The updater plug-in's commands: granted to the window "main" here, and the names its rows
// (shell/plugin_updater.cpp) answer to.
struct UpdaterCommandNames {
  std::string_view check = "check";
  std::string_view download = "download";
  std::string_view download_and_install = "download_and_install";
  std::string_view install = "install";
};
inline constexpr UpdaterCommandNames kUpdaterCommands{};

// Whether the host has the plug-in, whether or not any of its commands is granted.
bool is_known_plugin(std::string_view plugin);

// The only window whose page may call the program's own commands.
inline constexpr std::string_view kOwnCommandWindow = "main";

struct AccessRequest {
  std::string_view command;       // the full name as called
  std::string_view window_label;  // of the calling web view's window
  std::string_view webview_label;
  bool local_origin = false;  // the page is the embedded front end
};

struct AccessDecision {
  enum class Kind { refused, host_command, own_command } kind = Kind::refused;
  std::string refusal;  // refused: the text the call fails with
  std::string plugin;   // host_command: the text after "plugin:" up to "|"
  std::string name;     // host_command: the text after "|"; own_command: the command name
};

AccessDecision decide_access(const AccessTables& tables, const AccessRequest& request);

// Whether a page URL counts as the embedded front end: the asset origin's scheme and host, or
// that scheme with the host "<registered scheme>.localhost".
bool is_local_page_url(std::string_view page_url);

}  // namespace velmo::config
