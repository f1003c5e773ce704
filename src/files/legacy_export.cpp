/*
 * Reads an export, a file name and its bytes, from a stream of JSON events and checks its shape on
 * the way. The record may be an object with `fileName` and `bytes` or an array of the two in that
 * order. The callbacks share a position: the kind of root, the current field or index, whether the
 * byte array is open, and how deep an ignored value is nested. An error is stored and the callback
 * returns false; finish(), called after the events, gives the record or that error.
 */
#include "files/legacy_export.h"

#include <limits>

#include "ipc/json_reader.h"

namespace velmo::files {

using core::Json;

namespace {

constexpr std::string_view kRecord = "struct LegacyExport";

}  // namespace

// In the array form the position decides the field. Elements past the second are ignored but still
// counted, so close() can report the wrong length.
LegacyExportReader::Field LegacyExportReader::array_field() const {
  if (index_ == 0) return Field::file_name;
  if (index_ == 1) return Field::bytes;
  return Field::other;
}

bool LegacyExportReader::fault(std::string message) {
  error_ = std::move(message);
  return false;
}

bool LegacyExportReader::scalar(const Json& value) {
  // Tested first: nothing inside an ignored value is checked.
  if (skip_depth_ > 0) return true;
  if (root_ == Root::none) return fault(ipc::invalid_type(value, kRecord));
  if (in_bytes_) {
    // Numbers from 0 up are handled in number_unsigned, so a whole number here is negative: -1 is
    // an invalid value, while true is an invalid type.
    if (value.is_number_integer()) {
      return fault("invalid value: " + core::describe_json_type(value) + ", expected u8");
    }
    return fault(ipc::invalid_type(value, "u8"));
  }
  switch (root_ == Root::object ? field_ : array_field()) {
    case Field::file_name:
      // A proper name is taken by string() and never gets here, so any scalar for this field has
      // the wrong type.
      return fault(ipc::invalid_type(value, "a string"));
    case Field::bytes:
      return fault(ipc::invalid_type(value, "a sequence"));
    case Field::none:
    case Field::other:
      break;
  }
  if (root_ == Root::array) ++index_;
  field_ = Field::none;
  return true;
}

bool LegacyExportReader::number_integer(std::int64_t value) {
  // A value tree built in code may hold small non-negative numbers as signed ones.
  if (value >= 0) return number_unsigned(static_cast<std::uint64_t>(value));
  return scalar(Json(value));
}

bool LegacyExportReader::number_unsigned(std::uint64_t value) {
  // Takes 0 to 255 as they come; 256 falls through to the error below.
  if (skip_depth_ == 0 && in_bytes_ && value <= std::numeric_limits<std::uint8_t>::max()) {
    value_.bytes.push_back(static_cast<std::uint8_t>(value));
    return true;
  }
  if (skip_depth_ == 0 && in_bytes_) {
    return fault("invalid value: " + core::describe_json_type(Json(value)) + ", expected u8");
  }
  return scalar(Json(value));
}

bool LegacyExportReader::string(std::string& value) {
  // A string anywhere else goes to scalar(), which ignores or refuses it by position.
  const bool is_name = skip_depth_ == 0 && !in_bytes_ && root_ != Root::none &&
                       (root_ == Root::object ? field_ : array_field()) == Field::file_name;
  if (!is_name) return scalar(Json(std::move(value)));
  value_.file_name = std::move(value);
  if (root_ == Root::array) ++index_;
  field_ = Field::none;
  return true;
}

bool LegacyExportReader::key(std::string& name) {
  // Keys inside an ignored value do not count, so a nested "bytes" is no duplicate.
  if (skip_depth_ > 0) return true;
  if (name == "fileName") {
    if (have_name_) return fault("duplicate field `fileName`");
    // Set at the key, before the value is seen. A value of the wrong type is an error, so by the
    // end of the record the flag means that the name was read.
    have_name_ = true;
    field_ = Field::file_name;
  } else if (name == "bytes") {
    if (have_bytes_) return fault("duplicate field `bytes`");
    have_bytes_ = true;
    field_ = Field::bytes;
  } else {
    // Unknown fields are allowed; their values are skipped.
    field_ = Field::other;
  }
  return true;
}

bool LegacyExportReader::open(bool object, std::size_t elements) {
  // An empty value that serves only to name the found type in messages.
  const Json found = object ? Json::object() : Json::array();
  if (skip_depth_ > 0) {
    ++skip_depth_;
    return true;
  }
  if (root_ == Root::none) {
    root_ = object ? Root::object : Root::array;
    return true;
  }
  if (in_bytes_) return fault(ipc::invalid_type(found, "u8"));
  switch (root_ == Root::object ? field_ : array_field()) {
    case Field::file_name:
      return fault(ipc::invalid_type(found, "a string"));
    case Field::bytes:
      if (object) return fault(ipc::invalid_type(found, "a sequence"));
      in_bytes_ = true;
      // The element count is known when a value tree is replayed; a text reader gives none.
      if (elements != static_cast<std::size_t>(-1)) value_.bytes.reserve(elements);
      return true;
    case Field::none:
    case Field::other:
      break;
  }
  // Starts the count at this container. For an unknown field holding [[1]] it goes to 1, then 2,
  // and the two closes bring it back to 0.
  skip_depth_ = 1;
  return true;
}

bool LegacyExportReader::close() {
  if (skip_depth_ > 0 || in_bytes_) {
    // While an outer ignored container is still open, the field is not finished. Once the count
    // reaches 0, the end of an ignored value and the end of the byte array are handled alike.
    if (skip_depth_ > 0 && --skip_depth_ > 0) return true;
    in_bytes_ = false;
    if (root_ == Root::array) ++index_;
    field_ = Field::none;
    return true;
  }
  // Only the end of the root gets here. It is set before the checks below, so finish() has to look
  // at the error first.
  done_ = true;
  if (root_ == Root::array) {
    // A third element makes the length 3 and is refused, although its value was ignored.
    if (index_ != 2) {
      return fault("invalid length " + std::to_string(index_) + ", expected " +
                   std::string(kRecord) + " with 2 elements");
    }
    return true;
  }
  if (!have_name_) return fault("missing field `fileName`");
  if (!have_bytes_) return fault("missing field `bytes`");
  return true;
}

bool LegacyExportReader::start_object(std::size_t) {
  return open(true, 0);
}
bool LegacyExportReader::end_object() {
  return close();
}
bool LegacyExportReader::start_array(std::size_t elements) {
  return open(false, elements);
}
bool LegacyExportReader::end_array() {
  return close();
}

std::expected<LegacyExport, std::string> LegacyExportReader::finish() {
  if (!error_.empty()) return std::unexpected(error_);
  if (!done_)
    return std::unexpected(std::string("invalid type: null, expected ") + std::string(kRecord));
  // Moves the record out, so a reader gives its result once.
  return std::move(value_);
}

std::expected<LegacyExport, std::string> read_legacy_export(const Json& payload) {
  LegacyExportReader reader;
  // The result of the replay is not needed, as the reader itself remembers the error.
  core::replay_json(payload, reader);
  return reader.finish();
}

}  // namespace velmo::files
