#pragma once
// The command kit: how a command's arguments are described and taken, what a body returns, and
// how its outcome is written in the command's error form. Every folder's bodies use it, and so do
// the host plug-ins' commands ("plugin:<plug-in>|<command>", see host_call.h).

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "host/invocation.h"
#include "ipc/app.h"
#include "ipc/command_error.h"

namespace velmo::ipc {

enum class ArgKind : std::uint8_t {
  text,
  optional_text,
  boolean,
  optional_boolean,
  unsigned_integer,
  optional_unsigned_integer,
  json_value,
  optional_json_value,
  text_list,
  optional_text_list,
  optional_map,
  channel,
  record,           // read by the record's own reader
  optional_record,  // the same; missing or null is absent
  state,            // a managed state; nothing is read from the payload
  raw_body,         // the payload's bytes and headers, read by the body itself
};

using StateFetch = std::shared_ptr<void> (*)(const App&);
using RecordReader = std::expected<std::any, std::string> (*)(const core::Json&);

template <class T>
std::shared_ptr<void> fetch_state(const App& app) {
  return std::static_pointer_cast<void>(app.state<T>());
}

struct ArgSpec;

// An argument's key, named once in its folder and shared by the command's row and its body, so a
// mistyped key does not compile.
class Key {
 public:
  explicit consteval Key(std::string_view name) : name_(name) {}
  constexpr std::string_view name() const { return name_; }
  // The key of a row's own argument, for code that walks a row's arguments.
  static constexpr Key of(const ArgSpec& spec);

 private:
  struct FromRow {};
  constexpr Key(FromRow, std::string_view name) : name_(name) {}

  std::string_view name_;
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  std::string_view type_name = {};  // managed state or record type
  StateFetch fetch = nullptr;
  RecordReader reader = nullptr;
};

constexpr Key Key::of(const ArgSpec& spec) {
  return Key(FromRow{}, spec.key);
}

// at_once on the calling thread, task on the runtime's task pool, blocking on its blocking pool
// (for a body that waits on a peer or the disk for long).
enum class Runs : std::uint8_t { at_once, task, blocking };
// host: a host plug-in's texts. A key that is missing or null answers "command <command> missing
// required key <key>" alone, and a failure answers its text.
enum class ErrorForm : std::uint8_t { record, coded_text, text, none, host };

// Constructors for table rows.
namespace arg {
constexpr ArgSpec text(Key key) {
  return {key.name(), ArgKind::text};
}
constexpr ArgSpec optional_text(Key key) {
  return {key.name(), ArgKind::optional_text};
}
constexpr ArgSpec boolean(Key key) {
  return {key.name(), ArgKind::boolean};
}
constexpr ArgSpec optional_boolean(Key key) {
  return {key.name(), ArgKind::optional_boolean};
}
constexpr ArgSpec unsigned_integer(Key key) {
  return {key.name(), ArgKind::unsigned_integer};
}
constexpr ArgSpec optional_unsigned_integer(Key key) {
  return {key.name(), ArgKind::optional_unsigned_integer};
}
constexpr ArgSpec json_value(Key key) {
  return {key.name(), ArgKind::json_value};
}
constexpr ArgSpec optional_json_value(Key key) {
  return {key.name(), ArgKind::optional_json_value};
}
constexpr ArgSpec text_list(Key key) {
  return {key.name(), ArgKind::text_list};
}
constexpr ArgSpec optional_text_list(Key key) {
  return {key.name(), ArgKind::optional_text_list};
}
constexpr ArgSpec optional_map(Key key) {
  return {key.name(), ArgKind::optional_map};
}
constexpr ArgSpec channel(Key key) {
  return {key.name(), ArgKind::channel};
}
constexpr ArgSpec record(Key key, std::string_view type, RecordReader reader) {
  return {key.name(), ArgKind::record, type, nullptr, reader};
}
constexpr ArgSpec optional_record(Key key, std::string_view type, RecordReader reader) {
  return {key.name(), ArgKind::optional_record, type, nullptr, reader};
}
template <class T>
constexpr ArgSpec state(Key key) {
  return {key.name(), ArgKind::state, T::kStateName, &fetch_state<T>};
}
constexpr ArgSpec raw_body(std::string_view header) {
  return {header, ArgKind::raw_body};
}
}  // namespace arg

// A failure: a CommandError, or a plain text (host texts, fixed messages without a code).
struct Failure {
  std::variant<CommandError, std::string> value;
};

using Success = std::variant<core::Json, host::Bytes, std::shared_ptr<host::AnswerBuffer>>;
using Outcome = std::expected<Success, Failure>;

inline Outcome ok(core::Json value = nullptr) {
  return Success(std::move(value));
}
inline Outcome ok_bytes(host::Bytes bytes) {
  return Success(std::move(bytes));
}
// A raw answer written into the buffer from Call::answer_buffer.
inline Outcome ok_buffer(std::unique_ptr<host::AnswerBuffer> buffer) {
  return Success(std::shared_ptr<host::AnswerBuffer>(std::move(buffer)));
}
inline std::unexpected<Failure> fail(Failure failure) {
  return std::unexpected(std::move(failure));
}
inline std::unexpected<Failure> fail(CommandError error) {
  return std::unexpected(Failure{std::move(error)});
}
inline std::unexpected<Failure> fail(std::string text) {
  return std::unexpected(Failure{std::move(text)});
}
inline std::unexpected<Failure> fail(ErrorCode code, std::string message) {
  return fail(make_error(code, std::move(message)));
}

using StringMap = std::vector<std::pair<std::string, std::string>>;

// The arguments of one call, taken and converted in the table's order.
class Args {
 public:
  using Value = std::variant<std::monostate, std::string, bool, std::uint64_t, core::Json,
                             std::vector<std::string>, StringMap, std::shared_ptr<host::Channel>,
                             std::shared_ptr<void>, std::any>;

  Args(std::span<const ArgSpec> specs, std::vector<Value> values)
      : specs_(specs), values_(std::move(values)) {}

  const std::string& text(Key key) const;
  std::optional<std::string> optional_text(Key key) const;
  bool boolean(Key key) const;
  std::optional<bool> optional_boolean(Key key) const;
  std::uint64_t unsigned_integer(Key key) const;
  std::optional<std::uint64_t> optional_unsigned_integer(Key key) const;
  const core::Json& json(Key key) const;
  std::optional<core::Json> optional_json(Key key) const;
  const std::vector<std::string>& text_list(Key key) const;
  std::optional<std::vector<std::string>> optional_text_list(Key key) const;
  std::optional<StringMap> optional_map(Key key) const;
  std::shared_ptr<host::Channel> channel(Key key) const;
  bool has(Key key) const;  // present (not absent)

  template <class T>
  T& state(Key key) const {
    return *std::static_pointer_cast<T>(std::get<std::shared_ptr<void>>(at(key)));
  }
  template <class R>
  const R& record(Key key) const {
    return std::any_cast<const R&>(std::get<std::any>(at(key)));
  }
  template <class R>
  std::optional<R> optional_record(Key key) const {
    const Value& v = at(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::any_cast<R>(std::get<std::any>(v));
  }

 private:
  const Value& at(Key key) const;

  std::span<const ArgSpec> specs_;
  std::vector<Value> values_;
};

struct CommandSpec;

// What a body sees of its invocation.
class Call {
 public:
  Call(App& app, const CommandSpec& spec, const host::Invocation& invocation, Args args)
      : app_(app), spec_(spec), invocation_(invocation), args_(std::move(args)) {}

  App& app() const { return app_; }
  const CommandSpec& spec() const { return spec_; }
  std::string_view command() const;
  const Args& args() const { return args_; }
  const host::Payload& payload() const { return invocation_.payload; }
  // The label of the calling web view's window.
  std::string_view window_label() const { return invocation_.window_label; }
  const host::RawBody* raw_body() const { return std::get_if<host::RawBody>(&invocation_.payload); }
  // Where a raw answer that may be large is written once: the host's own buffer, else the heap.
  std::unique_ptr<host::AnswerBuffer> answer_buffer() const;

 private:
  App& app_;
  const CommandSpec& spec_;
  const host::Invocation& invocation_;
  Args args_;
};

using Body = Outcome (*)(Call&);

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  Runs runs;
  ErrorForm form;
  Body body;
};

// "invalid args `<key>` for command `<command>`: <reason>"
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);
// "command <command> missing required key <key>"
std::string missing_key_text(std::string_view command, std::string_view key);

// Takes every argument in order; the first failure is the text the command answers.
std::expected<Args, std::string> take_arguments(const App& app, const CommandSpec& spec,
                                                const host::Invocation& invocation);

// The failure value in the command's form.
core::Json failure_value(ErrorForm form, const Failure& failure);

// Takes the arguments, runs the body and answers exactly once, whatever the body does.
void run_command(App& app, const CommandSpec& spec, host::Invocation invocation);

// run_command where the row says: at once, or on the runtime's task or blocking pool.
void start_command(App& app, const CommandSpec& spec, host::Invocation invocation);

}  // namespace velmo::ipc
