/*
 * Serves the page's update commands in terms of resource numbers kept in UpdaterState. check files
 * an update it finds and answers with its number; download takes that number, fetches the package
 * and answers with a second one; install needs both. download_and_install does the last two steps
 * in one call. Each command first fetches the state and fails when there is none, and errors from
 * the updater reach the page as texts.
 */
#include "shell/plugins.h"

#include <algorithm>
#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "config/acl.h"
#include "config/version.h"
#include "ipc/host_call.h"
#include "updater/updater.h"
#include "updater/updater_state.h"

namespace velmo::shell {

namespace updater_plugin {

namespace {

using core::Json;
using updater::HeaderPairs;
using updater::UpdaterState;
using Read = std::expected<std::any, std::string>;

namespace key {
constexpr ipc::Key headers{"headers"};
constexpr ipc::Key timeout{"timeout"};
constexpr ipc::Key proxy{"proxy"};
constexpr ipc::Key target{"target"};
constexpr ipc::Key allow_downgrades{"allowDowngrades"};
constexpr ipc::Key on_event{"onEvent"};
constexpr ipc::Key rid{"rid"};
constexpr ipc::Key update_rid{"updateRid"};
constexpr ipc::Key bytes_rid{"bytesRid"};
}  // namespace key

Read read_rid(const Json& v) {
  // Accepts 0 to 4294967295, so the narrowing to 32 bits below cannot wrap a number round to that
  // of another resource.
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 0xFFFFFFFF) {
    return std::unexpected(std::string("expected a resource number"));
  }
  return v.get<std::uint32_t>();
}

Read read_headers(const Json& v) {
  if (!v.is_array()) return std::unexpected(std::string("expected a list of pairs"));
  HeaderPairs out;
  // One malformed pair refuses the whole list. Pairs are kept in the order given and a repeated
  // name is not merged: [["A","1"],["A","2"]] gives two entries. An empty list is accepted.
  for (const auto& pair : v) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return std::unexpected(std::string("expected [name, value] pairs of texts"));
    }
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

Read read_timeout(const Json& v) {
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0) {
    return std::unexpected(std::string("expected milliseconds"));
  }
  // Longer waits are cut to 2147483647 ms, about 24.8 days, rather than refused: 3000000000 comes
  // out as 2147483647. Negative values were turned away above, so reading the number as unsigned
  // is sound.
  return std::chrono::milliseconds(
      std::min<std::uint64_t>(v.get<std::uint64_t>(), std::numeric_limits<std::int32_t>::max()));
}

// No proxy is configured for the updater; one asked for is refused rather than ignored.
Read refuse_proxy(const Json&) {
  return std::unexpected(std::string("proxies are not supported"));
}

Read read_target(const Json& v) {
  if (!v.is_string()) return std::unexpected(std::string("expected a string"));
  return v.get<std::string>();
}

Read read_flag(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(std::string("expected a boolean"));
  return v.get<bool>();
}

// The updater's state, which the app registers at start.
std::shared_ptr<UpdaterState> updater_state(const ipc::Call& call) {
  return call.app().state<UpdaterState>();
}

// Worded like the answer serve_host_command gives for an unknown plug-in, so the page sees one
// text for both cases.
ipc::Outcome not_found() {
  return ipc::fail(std::string("plugin updater not found"));
}

// A missing date or body is written as null, so the page finds the same six keys in every answer.
Json update_json(std::uint32_t rid, const updater::Update& u) {
  return Json{{"rid", rid},
              {"currentVersion", u.current_version},
              {"version", u.version},
              {"date", u.date ? Json(*u.date) : Json(nullptr)},
              {"body", u.body ? Json(*u.body) : Json(nullptr)},
              {"rawJson", u.raw_json}};
}

ipc::Outcome check(ipc::Call& call) {
  auto state = updater_state(call);
  if (!state) return not_found();
  const auto& args = call.args();
  updater::CheckOptions options;
  // Absent headers become an empty list and absent allowDowngrades means false, while timeout and
  // target stay empty optionals for the updater to deal with.
  options.headers = args.optional_record<HeaderPairs>(key::headers).value_or(HeaderPairs{});
  options.timeout = args.optional_record<std::chrono::milliseconds>(key::timeout);
  options.target = args.optional_record<std::string>(key::target);
  options.allow_downgrades = args.optional_record<bool>(key::allow_downgrades).value_or(false);
  auto found = updater::check_for_update(state->settings(), config::kProgramVersion, options);
  // There are three results: an error fails the call, success without an update answers with no
  // value, and success with one files it and describes it.
  if (!found) return ipc::fail(std::move(found.error()));
  if (!*found) return ipc::ok();
  // A copy is needed because the update is moved into add_update within the same call that
  // describes it; reading the moved-from object could give emptied texts.
  const updater::Update offered = **found;
  return ipc::ok(update_json(state->add_update(std::move(**found)), offered));
}

// Downloads and verifies the update under "rid"; the bytes' resource number.
std::expected<std::uint32_t, std::string> download_package(UpdaterState& state,
                                                           const ipc::Call& call) {
  const auto& args = call.args();
  const auto rid = args.record<std::uint32_t>(key::rid);
  updater::DownloadOptions options;
  options.headers = args.optional_record<HeaderPairs>(key::headers).value_or(HeaderPairs{});
  options.timeout = args.optional_record<std::chrono::milliseconds>(key::timeout);
  // The number and the cache folder are both checked before the transfer starts, so a wrong number
  // or a missing folder costs no download.
  auto update = state.update(rid);
  if (!update) return std::unexpected("resource id " + std::to_string(rid) + " is not an update");
  if (!state.package_folder()) {
    return std::unexpected(std::string("there is no cache folder to download the update to"));
  }
  const auto channel = args.channel(key::on_event);
  // The callback borrows the local channel by reference, so it may be called only while
  // download_update runs. Its messages go to the page as they come.
  auto package = updater::download_update(
      state.settings(), *update, options, [&](const Json& message) { channel->send(message); },
      *state.package_folder());
  if (!package) return std::unexpected(std::move(package.error()));
  // The package is filed together with the update's number, which is why install has to name both.
  return state.add_package(rid, std::move(*package));
}

ipc::Outcome install_package(UpdaterState& state, std::uint32_t update_rid,
                             std::uint32_t bytes_rid) {
  // Taken out: whatever the attempt gives, the package is not kept after it.
  auto package = state.take_package(update_rid, bytes_rid);
  // With update 3 and bytes 7, a failed match reads "resource id 7 does not hold the verified
  // download of update 3". Since the package is not kept after an attempt, a page whose install
  // failed has to download again.
  if (!package) {
    return ipc::fail("resource id " + std::to_string(bytes_rid) +
                     " does not hold the verified download of update " +
                     std::to_string(update_rid));
  }
  return ipc::port_outcome(updater::install_package(*package));
}

ipc::Outcome download(ipc::Call& call) {
  auto state = updater_state(call);
  if (!state) return not_found();
  return ipc::port_outcome(download_package(*state, call));
}

ipc::Outcome install(ipc::Call& call) {
  auto state = updater_state(call);
  if (!state) return not_found();
  return install_package(*state, call.args().record<std::uint32_t>(key::update_rid),
                         call.args().record<std::uint32_t>(key::bytes_rid));
}

// The update's number comes under "rid" here, as for download, and not under "updateRid" as for
// install. The bytes' number stays inside this call and is not sent to the page.
ipc::Outcome download_and_install(ipc::Call& call) {
  auto state = updater_state(call);
  if (!state) return not_found();
  auto bytes_rid = download_package(*state, call);
  // A failed download ends the call before the install step.
  if (!bytes_rid) return ipc::fail(std::move(bytes_rid.error()));
  return install_package(*state, call.args().record<std::uint32_t>(key::rid), *bytes_rid);
}

namespace a = ipc::arg;

// Each reader must store the type that check asks for under the same key, such as HeaderPairs for
// "headers" or std::chrono::milliseconds for "timeout".
constexpr ipc::ArgSpec kCheck[] = {a::optional_record(key::headers, "HeaderPairs", &read_headers),
                                   a::optional_record(key::timeout, "milliseconds", &read_timeout),
                                   a::optional_record(key::proxy, "proxy", &refuse_proxy),
                                   a::optional_record(key::target, "target", &read_target),
                                   a::optional_record(key::allow_downgrades, "bool", &read_flag)};
// Shared by download and download_and_install, so a change here alters the arguments of both.
constexpr ipc::ArgSpec kDownload[] = {
    a::channel(key::on_event), a::record(key::rid, "rid", &read_rid),
    a::optional_record(key::headers, "HeaderPairs", &read_headers),
    a::optional_record(key::timeout, "milliseconds", &read_timeout)};
constexpr ipc::ArgSpec kInstall[] = {a::record(key::update_rid, "rid", &read_rid),
                                     a::record(key::bytes_rid, "rid", &read_rid)};

// Feeds and downloads take their time: every row runs on the blocking pool.
consteval auto updater_rows() {
  using enum ipc::Runs;
  using enum ipc::ErrorForm;
  // The names come from the configuration instead of being spelled here as in the other plug-ins,
  // so a command is renamed there.
  constexpr const auto& name = config::kUpdaterCommands;
  return std::to_array<ipc::CommandSpec>({
      // name, arguments, runs, error form, body
      {name.check, kCheck, blocking, host, &check},
      {name.download, kDownload, blocking, host, &download},
      {name.download_and_install, kDownload, blocking, host, &download_and_install},
      {name.install, kInstall, blocking, host, &install},
  });
}

constexpr auto kRows = updater_rows();

}  // namespace

}  // namespace updater_plugin

constinit const std::span<const ipc::CommandSpec> UPDATER_COMMANDS = updater_plugin::kRows;

}  // namespace velmo::shell
