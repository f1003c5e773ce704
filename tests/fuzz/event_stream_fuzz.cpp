// Streamed answers: the events (or the failure) of a body fed in pieces are those of the whole
// body fed at once, for splits taken from the input itself; the same for the data-line stream.
// Event texts are valid UTF-8 whatever the body holds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/event_stream.h"
#include "core/text.h"
#include "fuzz_check.h"

namespace {

using velmo::backend::DataLineDecoder;
using velmo::backend::EventStreamDecoder;
using velmo::backend::StreamEvent;
using velmo::fuzz::check;

template <class Item, class Failure>
struct Outcome {
  std::vector<Item> items;
  std::optional<Failure> failure;
  bool operator==(const Outcome&) const = default;
};

// Piece lengths of 1 to 15 bytes, an empty piece before some, read cyclically from the input's own
// bytes.
std::vector<std::string_view> split(std::string_view text, std::size_t salt) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0, k = salt;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[k++ % text.size()]);
    std::size_t n = (b + salt) % 16;
    if (n == 0) {
      pieces.emplace_back();
      n = 1;
    }
    pieces.push_back(text.substr(i, n));
    i += n;
  }
  return pieces;
}

template <class Decoder, class Item, class Failure>
Outcome<Item, Failure> feed_all(const std::vector<std::string_view>& pieces) {
  Decoder decoder;
  Outcome<Item, Failure> out;
  for (std::string_view piece : pieces) {
    auto got = decoder.feed(piece);
    if (!got) {
      out.failure = std::move(got.error());
      return out;  // a failed decoder is not fed again
    }
    for (auto& item : *got) out.items.push_back(std::move(item));
  }
  return out;
}

template <class Decoder, class Item, class Failure>
void check_splits(std::string_view text, const char* what) {
  using Result = Outcome<Item, Failure>;
  const Result whole = feed_all<Decoder, Item, Failure>({text});
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(text.substr(i, 1));
  check(feed_all<Decoder, Item, Failure>(bytes) == whole, what, "byte by byte");
  for (std::size_t salt : {0, 5}) {
    check(feed_all<Decoder, Item, Failure>(split(text, salt)) == whole, what, "derived split");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_splits<EventStreamDecoder, StreamEvent, velmo::ipc::CommandError>(
      text, "events do not depend on the split");
  check_splits<DataLineDecoder, std::string, std::string>(text,
                                                          "messages do not depend on the split");

  EventStreamDecoder decoder;
  if (auto events = decoder.feed(text)) {
    for (const StreamEvent& e : *events) {
      check(velmo::core::is_valid_utf8(e.event) && velmo::core::is_valid_utf8(e.data) &&
                (!e.id || velmo::core::is_valid_utf8(*e.id)),
            "event texts are valid UTF-8", e.data);
      check(!e.event.empty(), "an event has a type", e.data);
      check(!e.id || (!e.id->empty() && e.id->find('\0') == std::string::npos),
            "an id is not empty and has no NUL", *e.id);
    }
  }
  return 0;
}
