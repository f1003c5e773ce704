/*
 * Answers the page's updater calls: a feed check, a download, an install of what was downloaded,
 * or the last two in one call. Control enters at serve_updater_command, which turns away unknown
 * names and hands the rest to a blocking task; there run_updater_command picks the handler, and
 * its result becomes the reply. The handlers are linked only by resource numbers in the shared
 * UpdaterState. A check stores the offered update and returns its number, a download takes that
 * number and stores a package under another, and an install needs both. Arguments are read through
 * UpdaterArgs, whose error texts go back to the page.
 */
#include "updater/commands.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "config/version.h"
#include "ipc/host_call.h"
#include "updater/updater_state.h"

namespace velmo::updater {

namespace {

using core::Json;
using ipc::HostResult;

// The call's arguments by key, with the updater's own kinds.
class UpdaterArgs : public ipc::HostArgs {
 public:
  using HostArgs::HostArgs;

  // Accepts integers from 0 to 4294967295, so the narrowing at the end cannot wrap: 4294967296 is
  // refused rather than read as 0. An unsigned value beyond the signed 64-bit range turns negative
  // in the conversion and is refused by the first comparison.
  std::expected<std::uint32_t, std::string> rid(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_number_integer() || v->get<std::int64_t>() < 0 ||
        v->get<std::int64_t>() > 0xFFFFFFFF) {
      return std::unexpected(invalid(key, "expected a resource number"));
    }
    return v->get<std::uint32_t>();
  }

  // A missing key gives an empty list, which is not an error. One malformed pair fails the whole
  // call, so a request is not sent with part of its headers.
  std::expected<HeaderPairs, std::string> headers() const {
    HeaderPairs out;
    const Json* v = find("headers");
    if (!v) return out;
    if (!v->is_array()) return std::unexpected(invalid("headers", "expected a list of pairs"));
    for (const auto& pair : *v) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return std::unexpected(invalid("headers", "expected [name, value] pairs of texts"));
      }
      out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return out;
  }

  // No value means the page named no timeout, which differs from a given 0. Larger values are
  // capped at 2147483647 ms, about 24.8 days: 3000000000 becomes 2147483647 rather than an error.
  std::expected<std::optional<std::chrono::milliseconds>, std::string> timeout() const {
    const Json* v = find("timeout");
    if (!v) return std::nullopt;
    if (!v->is_number_integer() || v->get<std::int64_t>() < 0) {
      return std::unexpected(invalid("timeout", "expected milliseconds"));
    }
    return std::chrono::milliseconds(
        std::min<std::uint64_t>(v->get<std::uint64_t>(), std::numeric_limits<std::int32_t>::max()));
  }

  // "headers" and "timeout", both optional.
  std::expected<void, std::string> request_options(
      HeaderPairs& headers, std::optional<std::chrono::milliseconds>& timeout) const {
    // Both options are parsed before either output is written, so a failure leaves the caller's
    // values as they were.
    auto h = this->headers();
    if (!h) return std::unexpected(h.error());
    auto t = this->timeout();
    if (!t) return std::unexpected(t.error());
    headers = std::move(*h);
    timeout = *t;
    return {};
  }
};

// An absent date or body is sent as null, so the object has the same keys for each update.
Json update_json(std::uint32_t rid, const Update& u) {
  return Json{{"rid", rid},
              {"currentVersion", u.current_version},
              {"version", u.version},
              {"date", u.date ? Json(*u.date) : Json(nullptr)},
              {"body", u.body ? Json(*u.body) : Json(nullptr)},
              {"rawJson", u.raw_json}};
}

HostResult run_check(UpdaterState& state, const UpdaterArgs& args) {
  CheckOptions options;
  if (auto taken = args.request_options(options.headers, options.timeout); !taken) {
    return std::unexpected(taken.error());
  }
  // No proxy is configured for the updater; one asked for is refused rather than ignored.
  if (args.find("proxy"))
    return std::unexpected(args.invalid("proxy", "proxies are not supported"));
  if (const Json* target = args.find("target")) {
    if (!target->is_string()) return std::unexpected(args.invalid("target", "expected a string"));
    options.target = target->get<std::string>();
  }
  if (const Json* flag = args.find("allowDowngrades")) {
    if (!flag->is_boolean()) {
      return std::unexpected(args.invalid("allowDowngrades", "expected a boolean"));
    }
    options.allow_downgrades = flag->get<bool>();
  }
  // The outcome has three cases: an error, success without an update, which the page gets as null,
  // and an update, which is stored and described.
  auto found = check_for_update(state.settings(), config::kProgramVersion, options);
  if (!found) return std::unexpected(found.error());
  if (!*found) return Json(nullptr);
  // Copied before the move because the arguments of update_json are evaluated in no fixed order;
  // `offered` stays intact whether or not add_update has already run.
  const Update offered = **found;
  return update_json(state.add_update(std::move(**found)), offered);
}

// Downloads and verifies; the bytes' resource number.
std::expected<std::uint32_t, std::string> run_download(UpdaterState& state,
                                                       const host::Invocation& invocation,
                                                       const UpdaterArgs& args) {
  const Json* channel_arg = args.find("onEvent");
  if (!channel_arg) return std::unexpected(args.missing("onEvent"));
  // A host that sets no open_channel gets the same answer as an argument that is not a channel.
  auto channel = invocation.open_channel ? invocation.open_channel(*channel_arg) : nullptr;
  if (!channel) return std::unexpected(args.invalid("onEvent", "expected a channel"));
  auto rid = args.rid("rid");
  if (!rid) return std::unexpected(rid.error());
  DownloadOptions options;
  if (auto taken = args.request_options(options.headers, options.timeout); !taken) {
    return std::unexpected(taken.error());
  }
  auto update = state.update(*rid);
  if (!update)
    return std::unexpected(std::string("resource id ") + std::to_string(*rid) +
                           " is not an update");
  if (!state.package_folder()) {
    return std::unexpected(std::string("there is no cache folder to download the update to"));
  }
  // The progress callback borrows `channel` by reference, so it must not be called after this
  // function returns.
  auto package = download_update(
      state.settings(), *update, options, [&](const Json& message) { channel->send(message); },
      *state.package_folder());
  if (!package) return std::unexpected(package.error());
  // The package is filed with the number of its update, which run_install must name again to get
  // it.
  return state.add_package(*rid, std::move(*package));
}

HostResult run_install(UpdaterState& state, std::uint32_t update_rid, std::uint32_t bytes_rid) {
  // Taken out: whatever the attempt gives, the package is not kept after it.
  auto package = state.take_package(update_rid, bytes_rid);
  // This covers an unknown number, a package of another update and a second install with the same
  // number. After a failed install the page has to download again.
  if (!package) {
    return std::unexpected(std::string("resource id " + std::to_string(bytes_rid) +
                                       " does not hold the verified download of update " +
                                       std::to_string(update_rid)));
  }
  auto installed = install_package(*package);
  if (!installed) return std::unexpected(installed.error());
  return Json(nullptr);
}

// Expects a name that is_updater_command has accepted: whatever is not one of the three names
// tested here runs as download_and_install.
HostResult run_updater_command(UpdaterState& state, std::string_view command,
                               const host::Invocation& invocation) {
  const UpdaterArgs args(invocation, command);
  if (command == "check") return run_check(state, args);
  if (command == "download") {
    auto rid = run_download(state, invocation, args);
    if (!rid) return std::unexpected(rid.error());
    return Json(*rid);
  }
  if (command == "install") {
    auto update_rid = args.rid("updateRid");
    if (!update_rid) return std::unexpected(update_rid.error());
    auto bytes_rid = args.rid("bytesRid");
    if (!bytes_rid) return std::unexpected(bytes_rid.error());
    return run_install(state, *update_rid, *bytes_rid);
  }
  // download_and_install
  auto bytes_rid = run_download(state, invocation, args);
  if (!bytes_rid) return std::unexpected(bytes_rid.error());
  // run_download has already accepted `rid` from these same arguments, so the second read holds a
  // value and needs no test.
  return run_install(state, *args.rid("rid"), *bytes_rid);
}

// Keep this list in step with run_updater_command. A name added only here would download and
// install.
bool is_updater_command(std::string_view command) {
  return command == "check" || command == "download" || command == "install" ||
         command == "download_and_install";
}

}  // namespace

void serve_updater_command(ipc::App& app, std::string_view command, host::Invocation& invocation) {
  if (!is_updater_command(command)) return ipc::reply_not_found(invocation, command);
  auto state = app.state<UpdaterState>();
  if (!state) {
    return ipc::reply(invocation, std::unexpected(std::string("plugin updater not found")));
  }
  // Feeds and downloads take their time: off the dispatching thread.
  auto owned = std::make_shared<host::Invocation>(std::move(invocation));
  // From here on the reply goes through `owned`, since the caller's invocation has been moved
  // from. `command` is only a view, so the task takes its own copy of the text, which may be
  // needed after the caller has returned.
  app.runtime().spawn_blocking([state, owned, name = std::string(command)] {
    ipc::reply(*owned, run_updater_command(*state, name, *owned));
  });
}

}  // namespace velmo::updater
