#pragma once
// One event stream that exercises the decoder's rules at once: a byte-order mark, CRLF, lone CR
// and LF line ends, a two-space value, a comment and a retry line, characters of several bytes,
// an id, an id holding NUL, an empty id, and an event left open at the end. It gives four events.

#include <string>

namespace velmo::testing {

inline const std::string kEventStreamFixture = [] {
  using namespace std::string_literals;
  return "\xEF\xBB\xBF"
         "data: a\r\ndata:b\r\n\r\n"
         "event: note\rdata:  two\rid: 7\r\r"
         ": comment\nretry: 10\ndata: caf\xC3\xA9 \xE2\x82\xAC\nid: x\0y\n\n"s
         "id\ndata\n\n"
         "event: tail\ndata: dropped";
}();

}  // namespace velmo::testing
