#pragma once
// Decoders of streamed answers: the server-sent-events format, line by line within fixed limits,
// and the blocks of data lines of the data-line stream. Both take the body in pieces of any size
// and give the same results for any split of the same bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "ipc/command_error.h"

namespace velmo::backend {

inline constexpr std::size_t EVENT_STREAM_LINE_LIMIT = 4'194'304;
inline constexpr std::size_t EVENT_STREAM_DATA_LIMIT = 8'388'608;
inline constexpr std::size_t EVENT_STREAM_BODY_LIMIT = 1'048'576;
inline constexpr std::uint16_t STREAM_CANCELLED_STATUS = 499;

inline constexpr std::string_view kEventStreamLineTooLong = "event stream line too long";

struct StreamEvent {
  std::string event;
  std::string data;
  std::optional<std::string> id;

  bool operator==(const StreamEvent&) const = default;
};

// {"event":…,"data":…,"id":… or null} in that order.
core::Json stream_event_to_json(const StreamEvent& event);

class EventStreamDecoder {
 public:
  // The events the piece completed, in order, or too_large "event stream line too long". After a
  // failure the decoder must not be fed again.
  std::expected<std::vector<StreamEvent>, ipc::CommandError> feed(std::string_view piece);

 private:
  std::expected<void, ipc::CommandError> process_line(std::string_view line);
  void dispatch();

  std::string line_;
  bool pending_cr_ = false;
  bool first_line_done_ = false;
  std::string event_type_;
  std::string data_;
  bool has_data_ = false;
  std::optional<std::string> last_id_;
  std::vector<StreamEvent> completed_;
};

// The data-line stream's framing: blocks end at an empty line ("\n\n", "\n\r\n" or "\r\n\r\n");
// each line of a complete block that begins with "data: " gives one message, the rest of the
// line. Bytes waiting for the end of their block are capped at EVENT_STREAM_DATA_LIMIT.
class DataLineDecoder {
 public:
  // The messages the piece completed, or the text "event stream line too long".
  std::expected<std::vector<std::string>, std::string> feed(std::string_view piece);

 private:
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ already known to hold no block end
};

}  // namespace velmo::backend
