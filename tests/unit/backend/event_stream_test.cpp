#include "backend/event_stream.h"

#include <gtest/gtest.h>

#include "../../support/event_stream_fixture.h"

namespace velmo::backend {
namespace {

struct Events {
  std::vector<StreamEvent> events;
  std::optional<ipc::CommandError> error;
  bool operator==(const Events&) const = default;
};

Events feed_all(const std::vector<std::string_view>& pieces) {
  EventStreamDecoder decoder;
  Events out;
  for (std::string_view piece : pieces) {
    auto got = decoder.feed(piece);
    if (!got) {
      out.error = got.error();
      return out;
    }
    out.events.insert(out.events.end(), got->begin(), got->end());
  }
  return out;
}

const std::string& kFixture = testing::kEventStreamFixture;

const std::vector<StreamEvent> kFixtureEvents = {
    {"message", "a\nb", std::nullopt},
    {"note", " two", "7"},
    {"message", "caf\xC3\xA9 \xE2\x82\xAC", "7"},
    {"message", "", std::nullopt},
};

TEST(EventStreamDecoder, AnySplitOfTheFixtureGivesTheSameEvents) {
  ASSERT_EQ(feed_all({kFixture}).events, kFixtureEvents);
  const std::string_view whole = kFixture;
  for (std::size_t at = 0; at <= whole.size(); ++at) {
    SCOPED_TRACE(at);
    EXPECT_EQ(feed_all({whole.substr(0, at), whole.substr(at)}), (Events{kFixtureEvents, {}}));
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < whole.size(); ++i) bytes.push_back(whole.substr(i, 1));
  EXPECT_EQ(feed_all(bytes), (Events{kFixtureEvents, {}}));
}

TEST(EventStreamDecoder, FieldRules) {
  struct Case {
    std::string input;
    std::vector<StreamEvent> events;
  };
  const Case cases[] = {
      {"data\n\n", {{"message", "", std::nullopt}}},
      // An event line without data dispatches nothing, and the type does not carry over.
      {"event: x\n\ndata: y\n\n", {{"message", "y", std::nullopt}}},
      {"event:\ndata: y\n\n", {{"message", "y", std::nullopt}}},
      // The mark is only removed from the first line; on a later line it is part of the name.
      {"data: a\n\xEF\xBB\xBF"
       "data: b\n\n",
       {{"message", "a", std::nullopt}}},
      // CR CR ends two lines, the second empty.
      {"data: a\r\rdata: b\n\n", {{"message", "a", std::nullopt}, {"message", "b", std::nullopt}}},
      {"id: 1\ndata: a\n\nid:\ndata: b\n\n",
       {{"message", "a", "1"}, {"message", "b", std::nullopt}}},
      {"data: \xFF\n\n", {{"message", "\xEF\xBF\xBD", std::nullopt}}},
      {"data: a", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(feed_all({c.input}), (Events{c.events, {}}));
  }
}

TEST(EventStreamDecoder, LineAndDataLimitsHoldAtTheirExactSize) {
  const ipc::CommandError too_long =
      ipc::make_error(ipc::ErrorCode::too_large, "event stream line too long");
  const std::string longest(EVENT_STREAM_LINE_LIMIT, 'x');
  EXPECT_EQ(feed_all({longest, "\n"}), Events{});
  EXPECT_EQ(feed_all({longest + "x"}).error, too_long);
  // Over many pieces without a line end yet.
  const std::string_view part = std::string_view(longest).substr(0, EVENT_STREAM_LINE_LIMIT / 4);
  EXPECT_EQ(feed_all({part, part, part, part}), Events{});
  EXPECT_EQ(feed_all({part, part, part, part, "y"}).error, too_long);

  // Two values of the longest size a data line can carry, joined by a line feed, then one whose
  // line feed and bytes would bring the data to the limit, or to one byte below it.
  const std::string data_line = "data:" + std::string(EVENT_STREAM_LINE_LIMIT - 5, 'd') + "\n";
  const std::size_t so_far = 2 * (EVENT_STREAM_LINE_LIMIT - 5) + 1;
  const std::string reaching =
      "data:" + std::string(EVENT_STREAM_DATA_LIMIT - so_far - 1, 'e') + "\n\n";
  const std::string below =
      "data:" + std::string(EVENT_STREAM_DATA_LIMIT - so_far - 2, 'e') + "\n\n";
  EXPECT_EQ(feed_all({data_line, data_line, reaching}).error, too_long);
  const Events accepted = feed_all({data_line, data_line, below});
  ASSERT_FALSE(accepted.error);
  ASSERT_EQ(accepted.events.size(), 1u);
  EXPECT_EQ(accepted.events[0].data.size(), EVENT_STREAM_DATA_LIMIT - 1);
}

TEST(EventStreamDecoder, AFailingPieceGivesNoneOfItsEvents) {
  EventStreamDecoder decoder;
  const std::string piece = "data: a\n\n" + std::string(EVENT_STREAM_LINE_LIMIT + 1, 'x');
  EXPECT_FALSE(decoder.feed(piece));
}

TEST(StreamEvent, JsonKeysInOrder) {
  EXPECT_EQ(core::write_json(stream_event_to_json({"message", "a\nb", std::nullopt})),
            R"({"event":"message","data":"a\nb","id":null})");
  EXPECT_EQ(core::write_json(stream_event_to_json({"t", "", "7"})),
            R"({"event":"t","data":"","id":"7"})");
}

std::expected<std::vector<std::string>, std::string> lines_of(
    const std::vector<std::string_view>& pieces) {
  DataLineDecoder decoder;
  std::vector<std::string> out;
  for (std::string_view piece : pieces) {
    auto got = decoder.feed(piece);
    if (!got) return std::unexpected(got.error());
    out.insert(out.end(), got->begin(), got->end());
  }
  return out;
}

TEST(DataLineDecoder, BlocksEndAtEveryFormOfEmptyLineForAnySplit) {
  // Two data lines in one block, a line without the space, an empty value with CRLF framing, a
  // character of several bytes with "\n\r\n", and text after the last block end.
  const std::string_view whole =
      "data: a\ndata: b\n\ndata:nospace\n\ndata: \r\n\r\nevent: x\ndata: caf\xC3\xA9\n\r\n"
      "data: tail\n";
  const std::vector<std::string> expected = {"a", "b", "", "caf\xC3\xA9"};
  for (std::size_t at = 0; at <= whole.size(); ++at) {
    SCOPED_TRACE(at);
    EXPECT_EQ(lines_of({whole.substr(0, at), whole.substr(at)}), expected);
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < whole.size(); ++i) bytes.push_back(whole.substr(i, 1));
  EXPECT_EQ(lines_of(bytes), expected);
}

TEST(DataLineDecoder, WaitingBytesAreCapped) {
  const std::string waiting(EVENT_STREAM_DATA_LIMIT - 1, 'w');
  EXPECT_EQ(lines_of({"data: a\n\n", waiting}), std::vector<std::string>{"a"});
  EXPECT_EQ(lines_of({waiting, "w"}), std::unexpected(std::string("event stream line too long")));
}

}  // namespace
}  // namespace velmo::backend
