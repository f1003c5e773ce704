/*
 * Finds an update, downloads its package and verifies it. check_for_update walks the configured
 * endpoints in order until one settles the question, then picks this platform's package and
 * compares versions; the Update it returns is the input of download_update. That streams the
 * package into an unnamed file and returns it only once its signature has been verified. Feeds and
 * packages are requested through one shared client, and the https rule is checked again just
 * before each request. install_package ends the path with an error in each case.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "backend/http/http.h"
#include "config/app_context.h"
#include "config/version.h"
#include "core/beneath.h"
#include "core/os.h"
#include "core/temp_files.h"
#include "updater/minisign.h"
#include "url/percent_encode.h"
#include "url/url.h"

namespace velmo::updater {

namespace {

using core::Json;
namespace http = backend::http;

constexpr std::string_view kNotHttps =
    "The configured updater endpoint must use a secure protocol like `https`.";

// The search goes on behind the inserted text, so a value that contains `from` is not replaced
// again and the loop ends. `from` must not be empty: an empty one matches everywhere and the loop
// would never stop.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// "+" is escaped because many servers read a bare one in a query as a space, which would spoil a
// version such as "1.0.0+b5".
std::string encode_version(std::string_view version) {
  std::string out;
  for (unsigned char c : version) {
    if (c < 0x20 || c >= 0x7F || c == '+') {
      url::append_percent_byte(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Redirects stay on https, and a loop of them ends. No proxy of the environment sees a feed
// or a package.
const http::Client& updater_client() {
  // Built on the first call and kept until the program ends; the language makes that first
  // initialisation safe when several threads arrive together.
  static const http::Client client([] {
    http::ClientOptions options;
    options.redirects = [](const url::Url& target, std::span<const url::Url> requested) {
      return target.scheme() == "https" && requested.size() <= 10;
    };
    options.no_proxy = true;
    return options;
  }());
  return client;
}

// The caller's pairs are appended as given, repeated names included; the program's User-Agent is
// set after them.
void add_headers(http::Request& request, const HeaderPairs& headers) {
  for (const auto& [name, value] : headers) request.headers.emplace_back(name, value);
  request.set_header("User-Agent", std::string(config::kUserAgent));
}

bool has_header(const HeaderPairs& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return http::same_header_name(h.first, name); });
}

}  // namespace

// Presence of both fields is checked before their types, so a missing `pubkey` is reported even
// when `endpoints` has the wrong type. An empty endpoint list passes here and is refused by
// check_for_update. The key is only known to be a string at this point; read_signing decodes it at
// download time.
std::expected<UpdaterSettings, std::string> read_updater_settings(const Json& entry) {
  const auto fail = [](std::string why) {
    return std::unexpected("plugins.updater: " + std::move(why));
  };
  if (!entry.is_object()) return fail("expected an object");
  const auto endpoints = entry.find("endpoints");
  const auto pubkey = entry.find("pubkey");
  if (endpoints == entry.end()) return fail("missing field `endpoints`");
  if (pubkey == entry.end()) return fail("missing field `pubkey`");
  if (!endpoints->is_array()) return fail("`endpoints` must be a list of URLs");
  if (!pubkey->is_string()) return fail("`pubkey` must be a string");
  UpdaterSettings out;
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return fail("`endpoints` must be a list of URLs");
    // The parse serves only as a check. The text is stored as written, because its placeholders
    // are filled in for each check, after which the result is parsed again.
    const auto parsed = url::parse(e.get<std::string>());
    if (!parsed) return fail("invalid URL " + e.get<std::string>());
    if (parsed->scheme() != "https") return std::unexpected(std::string(kNotHttps));
    out.endpoints.push_back(e.get<std::string>());
  }
  out.pubkey = pubkey->get<std::string>();
  return out;
}

// With target "linux" and version "1.2.3", the path "/{{target}}/{{arch}}/{{current_version}}"
// becomes "/linux/x86_64/1.2.3". Only the version is encoded; the target goes in as given.
std::string endpoint_url(std::string_view tmpl, std::string_view target,
                         std::string_view current_version) {
  const std::string version = encode_version(current_version);
  std::string out(tmpl);
  // The table holds views, so `version` has to stay alive until the loop is done. The escaped
  // spellings match upper-case hex digits only.
  const std::pair<std::string_view, std::string_view> placeholders[] = {
      {"%7B%7Bcurrent_version%7D%7D", version},
      {"%7B%7Btarget%7D%7D", target},
      {"%7B%7Barch%7D%7D", kArch},
      {"%7B%7Bbundle_type%7D%7D", kBundleType},
      {"{{current_version}}", version},
      {"{{target}}", target},
      {"{{arch}}", kArch},
      {"{{bundle_type}}", kBundleType},
  };
  for (const auto& [from, to] : placeholders) replace_all(out, from, to);
  return out;
}

// "linux" gives "linux-x86_64-deb" and then "linux-x86_64". The order matters: choose_package
// takes the first key present, so an entry for this bundle type wins over the general one.
std::vector<std::string> platform_keys(std::string_view target) {
  const std::string base = std::string(target) + "-" + std::string(kArch);
  return {base + "-" + std::string(kBundleType), base};
}

// A 2xx answer with a readable manifest ends the search, and so does a 204, which means no update.
// A failed request, an unreadable body or a faulty manifest moves on to the next endpoint. An
// endpoint URL that is invalid or not https, or a body that is not JSON, fails the whole check,
// even when further endpoints are left.
std::expected<std::optional<Update>, std::string> check_for_update(const UpdaterSettings& settings,
                                                                   std::string_view current_version,
                                                                   const CheckOptions& options) {
  if (settings.endpoints.empty()) {
    return std::unexpected(std::string("Updater does not have any endpoints set."));
  }
  // Parsed before the first request, so an invalid running version costs no network traffic.
  auto current = config::SemanticVersion::parse(current_version);
  if (!current) return std::unexpected("the running version is invalid: " + current.error());
  HeaderPairs headers = options.headers;
  // Only a default: an Accept header from the caller is kept.
  if (!has_header(headers, "Accept")) headers.emplace_back("Accept", "application/json");
  const std::string target = options.target.value_or(std::string(kTarget));

  // The latest endpoint fault, reported when no endpoint gives a manifest. A later fault replaces
  // an earlier one.
  std::optional<std::string> remembered;
  std::optional<ReleaseManifest> manifest;
  for (const auto& tmpl : settings.endpoints) {
    const std::string address = endpoint_url(tmpl, target, current_version);
    auto parsed = url::parse(address);
    if (!parsed) return std::unexpected("invalid updater endpoint URL: " + address);
    if (parsed->scheme() != "https") return std::unexpected(std::string(kNotHttps));
    http::Request request("GET", std::move(*parsed));
    add_headers(request, headers);
    request.timeout = options.timeout;
    request.head_timeout = options.limits.head_timeout;
    request.idle_timeout = options.limits.idle_timeout;
    auto response = updater_client().send(std::move(request));
    if (!response) {
      remembered = response.error().describe();
      continue;
    }
    const std::uint16_t status = response->status();
    // A status outside 2xx leaves `remembered` as it was: a timeout followed by a 404 reports the
    // timeout, while 404s alone end in the general message below.
    if (status < 200 || status > 299) continue;
    if (status == 204) return std::nullopt;
    auto body = backend::read_body_within(*response, options.limits.max_body);
    if (!body) {
      remembered = std::move(body.error().text);
      continue;
    }
    auto read = read_release_manifest(*body);
    // Has to come before the general case, which would treat the fault as this endpoint's alone
    // and go on.
    if (!read && read.error().not_json) {
      return std::unexpected("the updater response from " + address + " is not JSON");
    }
    if (!read) {
      remembered = std::move(read.error().message);
      continue;
    }
    manifest = std::move(*read);
    // Faults of earlier endpoints must be forgotten here, since anything still remembered after
    // the loop fails the check.
    remembered.reset();
    break;
  }
  if (remembered) return std::unexpected(std::move(*remembered));
  if (!manifest) {
    return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));
  }
  // The package is chosen before the versions are compared, so a manifest without an entry for
  // this platform is an error even when its version is not newer.
  const auto keys = platform_keys(target);
  auto package = choose_package(*manifest, keys);
  if (!package) return std::unexpected(std::move(package.error()));
  const auto order = manifest->version <=> *current;
  // Normally only a higher version is offered. With downgrades allowed, a feed at 1.0.0 is also
  // offered to a running 1.1.0, but an equal version still is not.
  const bool offered = options.allow_downgrades ? order != 0 : order > 0;
  if (!offered) return std::nullopt;
  return Update{.current_version = std::string(current_version),
                .version = manifest->version.to_string(),
                .date = manifest->pub_date,
                .body = manifest->notes,
                .raw_json = manifest->raw,
                .package = std::move(*package)};
}

// Each text is decoded from Base64 and then parsed as a minisign file, the key first, so a bad key
// is reported ahead of a bad signature. Whether the two belong together is not decided here;
// download_update asks check_key_id for that.
std::expected<SigningKey, std::string> read_signing(std::string_view pubkey_b64,
                                                    std::string_view signature_b64) {
  auto key_file = decode_base64(pubkey_b64);
  if (!key_file) return std::unexpected("the update public key is " + key_file.error());
  auto key = parse_minisign_public_key(*key_file);
  if (!key) return std::unexpected(std::move(key.error()));
  auto signature_file = decode_base64(signature_b64);
  if (!signature_file) return std::unexpected("the update signature is " + signature_file.error());
  auto signature = parse_minisign_signature(*signature_file);
  if (!signature) return std::unexpected(std::move(signature.error()));
  return SigningKey{*key, std::move(*signature)};
}

namespace {

// An unnamed file of mode 0600 in `folder`: the name goes as soon as the file exists. The
// folder is the program's own, made afresh where something else holds its name, and the file is
// made and unlinked within it.
std::expected<core::UniqueFd, std::string> unnamed_file_in(const std::filesystem::path& folder) {
  auto dir = core::open_own_folder(folder, {.make = true, .mode = 0700, .replace_other = true});
  if (!dir) {
    return std::unexpected("cannot create " + folder.string() + ": " +
                           core::os_error_text(dir.error()));
  }
  auto file = core::create_temp_in(dir->get(), "package", 0600);
  if (!file) {
    return std::unexpected("cannot create a file in " + folder.string() + ": " + file.error());
  }
  ::unlinkat(dir->get(), file->name.c_str(), 0);
  // The open descriptor keeps the unlinked file usable; its space is freed when the descriptor is
  // closed.
  return std::move(file->fd);
}

// A legacy signature covers the message itself, so the whole file is read through a mapping of
// it rather than into memory.
std::expected<void, std::string> verify_whole_file(const SigningKey& signing, int fd,
                                                   std::uint64_t size) {
  // mmap refuses a length of zero, so an empty package is checked as an empty message.
  if (size == 0) return verify_minisign(signing.key, signing.signature, {});
  // The mapping starts at offset 0 whatever the descriptor's position, which stands at the end
  // after the download's writes.
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) {
    return std::unexpected("cannot read the update package: " + core::last_os_error_text());
  }
  // The result is held in a variable so that the mapping is released on success and on failure
  // alike.
  auto verified = verify_minisign(signing.key, signing.signature,
                                  {static_cast<const std::uint8_t*>(mapped), size});
  ::munmap(mapped, size);
  return verified;
}

}  // namespace

// The file is made only after a 2xx status, so a refused request puts nothing in the folder. Each
// error return after that destroys `package`, which closes the descriptor and drops the partial or
// unverified data with it.
std::expected<PackageFile, std::string> download_update(const UpdaterSettings& settings,
                                                        const Update& update,
                                                        const DownloadOptions& options,
                                                        const DownloadEvents& on_event,
                                                        const std::filesystem::path& folder) {
  // A package that could never verify is not fetched.
  auto signing = read_signing(settings.pubkey, update.package.signature);
  if (!signing) return std::unexpected(std::move(signing.error()));
  // Compares only the key ids, which needs no package bytes. The signature itself is checked after
  // the download.
  if (auto same = check_key_id(signing->key, signing->signature); !same) {
    return std::unexpected(std::move(same.error()));
  }
  auto parsed = url::parse(update.package.url);
  if (!parsed) return std::unexpected("invalid package URL: " + update.package.url);
  if (parsed->scheme() != "https") return std::unexpected(std::string(kNotHttps));
  http::Request request("GET", std::move(*parsed));
  add_headers(request, options.headers);
  // Set after the caller's headers and without asking has_header, unlike in check_for_update,
  // because the answer wanted here is a binary file.
  request.set_header("Accept", "application/octet-stream");
  request.timeout = options.timeout;
  request.head_timeout = options.idle_timeout;
  request.idle_timeout = options.idle_timeout;
  auto response = updater_client().send(std::move(request));
  if (!response) return std::unexpected(response.error().describe());
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected("Download request failed with status: " +
                           std::to_string(response->status()));
  }
  auto file = unnamed_file_in(folder);
  if (!file) return std::unexpected(std::move(file.error()));
  PackageFile package{std::move(*file), 0};
  const std::optional<std::uint64_t> length = response->content_length();
  MessageHasher hasher;
  // "Started" waits for the first non-empty chunk, so an empty body sends "Finished" alone.
  bool started = false;
  while (true) {
    auto chunk = response->next_chunk();
    if (!chunk) return std::unexpected(chunk.error().describe());
    // An empty chunk marks the end of the body, not a pause.
    if (chunk->empty()) break;
    if (!started) {
      started = true;
      on_event(Json{{"event", "Started"},
                    {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
    }
    // Sent before the write, so progress counts bytes received rather than bytes stored.
    on_event(Json{{"event", "Progress"}, {"data", {{"chunkLength", chunk->size()}}}});
    if (!core::write_all(package.fd.get(), *chunk)) {
      return std::unexpected("cannot write the update package: " + core::last_os_error_text());
    }
    // A prehashed signature covers a digest, which can be built up chunk by chunk. For the other
    // kind the hasher stays unused and the file is read back at the end.
    if (signing->signature.prehashed) {
      hasher.update({reinterpret_cast<const std::uint8_t*>(chunk->data()), chunk->size()});
    }
    package.size += chunk->size();
  }
  // Means that the body has ended, not that the package is good: verification follows and can
  // still fail. Only the returned value tells.
  on_event(Json{{"event", "Finished"}});
  auto verified = signing->signature.prehashed
                      ? verify_minisign_digest(signing->key, signing->signature, hasher.finish())
                      : verify_whole_file(*signing, package.fd.get(), package.size);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return package;
}

// Looks at the first bytes only to choose between two error messages. pread leaves the
// descriptor's position alone, and a failed read counts as no bytes, which gives the format error.
std::expected<void, std::string> install_package(const PackageFile& package) {
  // Eight bytes, exactly the length of the ar magic compared below; a shorter file cannot match
  // it.
  std::array<char, 8> head{};
  const ssize_t got = ::pread(package.fd.get(), head.data(), head.size(), 0);
  const std::string_view bytes(head.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
  // A Debian package is an ar archive; installing one needs the administrator, through the
  // system's package manager, which this program does not drive.
  if (bytes.starts_with("!<arch>\n")) {
    return std::unexpected(std::string(
        "Installing an update is not supported on Linux: install the verified Debian package "
        "with the system's package manager"));
  }
  return std::unexpected(std::string("invalid updater binary format"));
}

}  // namespace velmo::updater
