// Every call is answered once, also when memory runs out while the answer is made or handed over.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "failing_allocator.h"
#include "host/headless/headless_host.h"
#include "ipc/command.h"

namespace velmo::ipc {
namespace {

using core::Json;

// What the responders saw, kept without allocating: they run while allocations fail.
struct Seen {
  int attempts = 0;  // calls of the responder, thrown or not
  int answers = 0;   // calls that returned
  std::array<char, 96> last{};

  void note(const char* text) {
    std::strncpy(last.data(), text, last.size() - 1);
    ++answers;
  }
  void note(const Json& value) {
    note(value.is_string() ? value.get_ref<const std::string&>().c_str() : "?");
  }
};

// Records what it is given; allocates nothing.
class QuietResponder final : public host::Responder {
 public:
  explicit QuietResponder(Seen& seen) : seen_(seen) {}
  void resolve(const Json& v) override { take(v); }
  void resolve_bytes(host::Bytes) override { take("bytes"); }
  void reject(const Json& v) override { take(v); }

 private:
  template <class V>
  void take(const V& value) {
    ++seen_.attempts;
    seen_.note(value);
  }
  Seen& seen_;
};

// Writes the value out first, as the real responders do.
class WritingResponder final : public host::Responder {
 public:
  // `recovers`: the shortage ends once this responder has failed one answer.
  WritingResponder(Seen& seen, bool recovers) : seen_(seen), recovers_(recovers) {}
  void resolve(const Json& v) override { write(v); }
  void resolve_bytes(host::Bytes) override { write(Json("bytes")); }
  void reject(const Json& v) override { write(v); }

 private:
  void write(const Json& v) {
    ++seen_.attempts;
    try {
      (void)core::write_json(v);
    } catch (const std::bad_alloc&) {
      if (recovers_) testing::fail_allocations(false);
      throw;
    }
    seen_.note(v);
  }
  Seen& seen_;
  bool recovers_;
};

// Memory runs out once the body has its outcome: the answer itself cannot be made.
Outcome fails_then_memory_runs_out(Call&) {
  Outcome outcome = fail(make_error(ErrorCode::io, "the disk is full"));
  testing::fail_allocations(true);
  return outcome;
}
// Memory runs out inside the body.
Outcome runs_out_of_memory(Call&) {
  testing::fail_allocations(true);
  std::string grown(4096, 'x');
  return ok(grown);
}
// Memory runs out only once the answer is made, as the host hands it over.
Outcome answers_then_memory_runs_out(Call&) {
  Outcome outcome = ok(Json("done"));
  testing::fail_allocations(true);
  return outcome;
}

TEST(RunCommand, AnswersOnceWhenMemoryRunsOut) {
  host::headless::HeadlessHost host;
  App app{host.ports(), core::Runtime::global(), core::AppFolders{}};
  enum class Host : std::uint8_t { quiet, writing, writing_recovers };
  struct Case {
    const char* what;
    ErrorForm form;
    Body body;
    Host responder;
    int attempts;
    int answers;
    std::string answer;
  };
  const Case cases[] = {
      {"the failure's value cannot be made", ErrorForm::record, &fails_then_memory_runs_out,
       Host::quiet, 1, 1, "the command ended without an answer"},
      {"the same in coded text", ErrorForm::coded_text, &fails_then_memory_runs_out, Host::quiet, 1,
       1, "the command ended without an answer"},
      {"the body throws bad_alloc", ErrorForm::text, &runs_out_of_memory, Host::quiet, 1, 1,
       "the command ended without an answer"},
      // The answer and the last resort fail in the responder; the internal failure before it.
      {"the responder cannot write any answer", ErrorForm::record, &answers_then_memory_runs_out,
       Host::writing, 2, 0, ""},
      {"the shortage ends after the first answer failed", ErrorForm::text,
       &answers_then_memory_runs_out, Host::writing_recovers, 2, 1, "probe failed: std::bad_alloc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    const CommandSpec spec{"probe", {}, Runs::at_once, c.form, c.body};
    host::Invocation invocation;
    invocation.payload = Json::object();
    if (c.responder == Host::quiet) {
      invocation.responder = std::make_unique<QuietResponder>(seen);
    } else {
      invocation.responder =
          std::make_unique<WritingResponder>(seen, c.responder == Host::writing_recovers);
    }
    run_command(app, spec, std::move(invocation));
    const std::size_t refused = testing::refused_allocations();
    testing::fail_allocations(false);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(seen.attempts, c.attempts);
    EXPECT_EQ(seen.answers, c.answers);
    EXPECT_EQ(std::string(seen.last.data()), c.answer);
  }
}

}  // namespace
}  // namespace velmo::ipc
