#include "shell/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "hosted_app.h"

namespace velmo::shell {
namespace {

using core::Json;
using ipc::ArgKind;
using ipc::Runs;
using testing::Answer;

std::set<std::string_view> table_names() {
  std::set<std::string_view> names;
  for (const auto& c : COMMAND_TABLE) names.insert(c.name);
  return names;
}

TEST(CommandTable, EveryRowHasAUniqueNameAndABody) {
  EXPECT_EQ(table_names().size(), COMMAND_TABLE.size());
  for (const auto& c : COMMAND_TABLE) {
    EXPECT_NE(c.body, nullptr) << c.name;
  }
}

TEST(CommandTable, TheSeventeenAtOnceCommands) {
  const std::set<std::string_view> expected = {"notify",
                                               "app_ready",
                                               "hide_main_window",
                                               "open_external",
                                               "open_path",
                                               "reveal_in_folder",
                                               "cancel_api_stream",
                                               "native_media_cancel",
                                               "native_media_overview",
                                               "native_media_settings_set",
                                               "render_status",
                                               "render_cancel",
                                               "render_provide_bearer",
                                               "render_output_action",
                                               "render_runtime_status",
                                               "upload_cancel",
                                               "upload_provide_bearer"};
  std::set<std::string_view> actual;
  for (const auto& c : COMMAND_TABLE) {
    if (c.runs == Runs::at_once) actual.insert(c.name);
  }
  EXPECT_EQ(actual, expected);
}

// Names one edit away from a row's name: a byte added, dropped, changed in case or
// replaced, and the blanks a page might leave around it.
std::vector<std::string> near_misses(std::string_view name) {
  const std::string n(name);
  std::vector<std::string> out = {
      n + "_", n + " ", " " + n, n + "2", "_" + n, n.substr(1), n.substr(0, n.size() - 1)};
  for (std::size_t i = 0; i < n.size(); ++i) {
    std::string changed = n;
    const char c = changed[i];
    changed[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : '-';
    out.push_back(changed);
  }
  return out;
}

TEST(CommandTable, FindCommandFindsEveryRowAndRefusesNearMisses) {
  const auto names = table_names();
  std::size_t misses = 0;
  for (const auto& c : COMMAND_TABLE) {
    EXPECT_EQ(find_command(c.name), &c) << c.name;
    for (const std::string& miss : near_misses(c.name)) {
      if (names.contains(miss)) continue;
      EXPECT_EQ(find_command(miss), nullptr) << miss;
      ++misses;
    }
  }
  EXPECT_GT(misses, COMMAND_TABLE.size() * 10);
  for (std::string_view miss : {"", "NOTIFY", "a_name_longer_than_any_in_the_table_at_all"}) {
    EXPECT_EQ(find_command(miss), nullptr) << miss;
  }
}

TEST(CommandTable, TheIndexHoldsAnyNumberOfRowsAndAnyNameLength) {
  // Forty names of one length and a few longer than any row's today, in no order.
  std::vector<std::string> names;
  for (int i = 39; i >= 0; --i) names.push_back("native_media_set_" + std::to_string(1000 + i));
  for (std::size_t n : {26, 40, 200}) names.push_back(std::string(n, 'x'));
  std::vector<ipc::CommandSpec> rows;
  for (const auto& n : names) rows.push_back({n, {}, Runs::at_once, ipc::ErrorForm::none, nullptr});
  const CommandIndex index(rows);
  for (const auto& row : rows) EXPECT_EQ(index.find(row.name), &row) << row.name;
  for (std::string_view miss : {"", "native_media_set_0999", "native_media_set_104",
                                "native_media_set_10400", "xxxxxxxxxxxxxxxxxxxxxxxxx"}) {
    EXPECT_EQ(index.find(miss), nullptr) << miss;
  }
}

TEST(CommandTableDeathTest, TwoRowsOfOneNameStopTheProgram) {
  const std::vector<ipc::CommandSpec> rows = {
      {"notify", {}, Runs::at_once, ipc::ErrorForm::none, nullptr},
      {"app_ready", {}, Runs::at_once, ipc::ErrorForm::none, nullptr},
      {"notify", {}, Runs::task, ipc::ErrorForm::text, nullptr}};
  EXPECT_DEATH(CommandIndex{rows}, "two command rows are named notify");
}

TEST(CommandTable, ArgumentKeysAreUniquePerCommand) {
  for (const auto& c : COMMAND_TABLE) {
    std::set<std::string_view> keys;
    for (const auto& a : c.args) EXPECT_TRUE(keys.insert(a.key).second) << c.name << " " << a.key;
  }
}

// A value that the argument's kind takes; nothing for managed states and raw bodies.
std::optional<Json> value_taken_by(const ipc::ArgSpec& a, const std::string& channel_id) {
  switch (a.kind) {
    case ArgKind::text:
      return Json("");
    case ArgKind::boolean:
      return Json(false);
    case ArgKind::unsigned_integer:
      return Json(0);
    case ArgKind::json_value:
      return Json(nullptr);
    case ArgKind::text_list:
      return Json::array();
    case ArgKind::channel:
      return Json{{"__channel", channel_id}};
    case ArgKind::record:
      // The first of a few plain values that the row's own reader accepts.
      for (Json candidate : {Json::object(), Json("reveal"), Json(0)}) {
        if (a.reader(candidate)) return candidate;
      }
      ADD_FAILURE() << "no test value for the record `" << a.key << "`";
      return std::nullopt;
    case ArgKind::state:
    case ArgKind::raw_body:
      return std::nullopt;
    default:
      // The optional kinds: null is present and absent, and the body still asks for it. A
      // required kind missing above answers an argument error, which the test reports.
      return Json(nullptr);
  }
}

struct CommandRows : ::testing::Test {
  velmo::testing::TempHome home;
  velmo::testing::HostedApp hosted;
};

TEST_F(CommandRows, NoBodyAsksForAKeyOutsideItsRow) {
  // Each command is called with every key of its row, so its arguments are taken and its body
  // runs. A body that asks for a key its row lacks fails with the kit's internal text.
  for (const auto& spec : COMMAND_TABLE) {
    const std::string name(spec.name);
    SCOPED_TRACE(name);
    Json payload = Json::object();
    for (const auto& a : spec.args) {
      if (auto value = value_taken_by(a, name)) payload[std::string(a.key)] = *value;
    }
    Answer a = hosted.invoke(name, payload);
    ASSERT_NE(a.kind, Answer::Kind::none);
    const std::string answer = a.kind == Answer::Kind::bytes ? "" : a.value.dump();
    EXPECT_EQ(answer.find("in this command's table row"), std::string::npos) << answer;
    EXPECT_FALSE(answer.starts_with("\"invalid args `")) << answer;
    EXPECT_FALSE(answer.starts_with("\"state `")) << answer;
  }
}

}  // namespace
}  // namespace velmo::shell
