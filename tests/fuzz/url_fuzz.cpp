// URL parser: a parsed URL's href parses again to the same href, and its components put together
// give that href. An input with a line break is "<base>\n<input>".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "url/url.h"

namespace {

using velmo::fuzz::check;
using velmo::url::Url;

// Builds the address from the getters alone, never from href(), so check_url can catch the two
// disagreeing. Nothing here adds a colon after the protocol or a port after the host, so
// protocol() must end in ":" and host() must carry the port: "http:" + "//" + "u:p" + "@" +
// "h:8080" + "/a".
std::string reassemble(const Url& u) {
  std::string out(u.protocol());
  if (u.has_host()) {
    out += "//";
    if (u.has_credentials()) {
      out += u.username();
      // An empty password takes its colon with it: user "u" alone gives "u@", not "u:@".
      if (!u.password().empty()) {
        out += ':';
        out += u.password();
      }
      out += '@';
    }
    out += u.host();
  } else if (!u.has_opaque_path() && u.pathname().starts_with("//")) {
    out += "/.";  // keeps the path from reading as a host
  }
  out += u.pathname();
  // Tests presence, not content: a query that is present but empty still writes its "?", and the
  // fragment below does the same with "#".
  if (auto q = u.query()) {
    out += '?';
    out += *q;
  }
  if (auto f = u.fragment()) {
    out += '#';
    out += *f;
  }
  return out;
}

void check_url(const Url& u) {
  const std::string href(u.href());
  check(reassemble(u) == href, "components reassemble into href", href);

  const auto again = velmo::url::parse(href);
  check(again.has_value(), "href parses again", href);
  check(again->href() == href, "href is stable", href + "\n" + std::string(again->href()));
  check(reassemble(*again) == href, "reparsed components reassemble into href", href);

  const auto q = u.query();
  check(u.search() == (q && !q->empty() ? "?" + std::string(*q) : std::string()), "search", href);
  const auto f = u.fragment();
  check(u.hash() == (f && !f->empty() ? "#" + std::string(*f) : std::string()), "hash", href);
  check(u.host() == u.hostname() ||
            u.host() == std::string(u.hostname()) + ":" + std::string(u.port()),
        "host is hostname[:port]", href);
  check(u.port().empty() == !u.port_number().has_value(), "port text and number agree", href);
  check(u.ascii_origin() == u.origin().ascii_serialization(), "origin serializations agree", href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Only the first line break splits; later ones stay in the input. If the base does not parse,
  // the input after it is not tried.
  if (const auto nl = text.find('\n'); nl != std::string_view::npos) {
    if (auto base = velmo::url::parse(text.substr(0, nl))) {
      check_url(*base);
      if (auto u = velmo::url::parse(text.substr(nl + 1), &*base)) {
        check_url(*u);
        // An href is absolute: a base changes nothing.
        const auto again = velmo::url::parse(u->href(), &*base);
        check(again && again->href() == u->href(), "an href ignores the base", u->href());
      }
    }
  } else if (auto u = velmo::url::parse(text)) {
    check_url(*u);
  }
  return 0;
}
