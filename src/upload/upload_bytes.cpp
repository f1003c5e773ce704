#include "upload/upload_bytes.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "files/file_names.h"
#include "upload/upload_flow.h"

namespace velmo::upload {

namespace {

using core::Json;

constexpr std::string_view kLegacyBytesKey = "bytes";

enum Field : std::size_t {
  api_base,
  bearer,
  api_key,
  file_name,
  content_type,
  max_bytes,
  upload_id
};

constexpr bool is_required(std::size_t field) {
  return field == api_base || field == file_name || field == content_type;
}

std::optional<std::size_t> field_of(std::string_view key) {
  const auto found = std::find(kUploadMetaKeys.begin(), kUploadMetaKeys.end(), key);
  if (found == kUploadMetaKeys.end()) return std::nullopt;
  return static_cast<std::size_t>(found - kUploadMetaKeys.begin());
}

// Fills the meta from one value per field: text, null or an unsigned number.
class MetaFields {
 public:
  bool text(std::size_t field, std::string value) {
    switch (field) {
      case api_base:
        meta_.api_base = std::move(value);
        break;
      case bearer:
        meta_.bearer = std::move(value);
        break;
      case api_key:
        meta_.api_key = std::move(value);
        break;
      case file_name:
        meta_.file_name = std::move(value);
        break;
      case content_type:
        meta_.content_type = std::move(value);
        break;
      case upload_id:
        meta_.upload_id = std::move(value);
        break;
      default:
        return false;
    }
    return mark(field);
  }
  bool null(std::size_t field) { return !is_required(field) && mark(field); }
  bool number(std::size_t field, std::uint64_t value) {
    if (field != max_bytes) return false;
    meta_.max_bytes = value;
    return mark(field);
  }
  bool seen(std::size_t field) const { return seen_[field]; }
  bool complete() const { return seen_[api_base] && seen_[file_name] && seen_[content_type]; }
  UploadBytesMeta take() { return std::move(meta_); }

 private:
  bool mark(std::size_t field) {
    if (seen_[field]) return false;
    seen_[field] = true;
    return true;
  }
  UploadBytesMeta meta_;
  std::array<bool, 7> seen_{};
};

// Reads the header's JSON, or the legacy body, without building a document: only the top level
// is looked at, and values under keys that are not listed are skipped whatever they hold, within
// the nesting bound of every reader. The legacy body's "bytes" go straight into a buffer, which
// keeps at most one byte past the largest limit: an array beyond it is still read to its end (the
// fields after it count), but not kept.
class MetaReader final : public nlohmann::json_sax<Json> {
 public:
  enum class Form : std::uint8_t { header, legacy };
  explicit MetaReader(Form form) : form_(form) {}

  bool null() override {
    return value([&](std::size_t f) { return fields_.null(f); });
  }
  bool boolean(bool) override {
    return value([](std::size_t) { return false; });
  }
  bool number_integer(number_integer_t n) override {
    // Only "-0" reaches here without being negative. A negative fits no field and no byte, and
    // under a key that is not listed it is skipped like any other value.
    if (n >= 0) return number_unsigned(static_cast<number_unsigned_t>(n));
    return value([](std::size_t) { return false; });
  }
  bool number_unsigned(number_unsigned_t n) override {
    if (in_bytes_ && depth_ == 2) return byte(n);
    return value([&](std::size_t f) { return fields_.number(f, n); });
  }
  bool number_float(number_float_t, const string_t&) override {
    return value([](std::size_t) { return false; });
  }
  bool string(string_t& s) override {
    return value([&](std::size_t f) { return fields_.text(f, std::move(s)); });
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Shape::object); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    next_bytes_ = form_ == Form::legacy && k == kLegacyBytesKey;
    if (next_bytes_) return !have_bytes_;
    field_ = field_of(k);
    return !(field_ && fields_.seen(*field_));
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Shape::array); }
  bool end_array() override {
    if (depth_ == 1 && next_index_ != kUploadMetaKeys.size()) return false;
    if (depth_ == 2 && in_bytes_) in_bytes_ = false;
    return close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<UploadBytesMeta> meta() {
    if (!fields_.complete()) return std::nullopt;
    return fields_.take();
  }
  bool have_bytes() const { return have_bytes_; }
  std::vector<std::uint8_t> take_bytes() { return std::move(bytes_); }

 private:
  enum class Shape : std::uint8_t { none, object, array };

  // A value at the top level goes to its field; deeper ones lie under an ignored key.
  template <class Store>
  bool value(Store store) {
    if (depth_ == 0) return false;  // the whole text is not a container
    if (in_bytes_ && depth_ == 2) return false;
    if (depth_ > 1) return true;
    if (shape_ == Shape::array) {
      if (next_index_ >= kUploadMetaKeys.size()) return false;
      return store(next_index_++);
    }
    if (next_bytes_) return false;  // "bytes" is an array
    if (!field_) return true;
    return store(*field_);
  }
  bool byte(std::uint64_t n) {
    if (n > 255) return false;
    if (bytes_.size() <= kBytesUploadLimit) bytes_.push_back(static_cast<std::uint8_t>(n));
    return true;
  }
  bool open(Shape shape) {
    // No deeper than the strict reader goes, ignored members included: a text one of them takes,
    // the other takes too.
    if (depth_ >= static_cast<int>(core::JSON_MAX_DEPTH)) return false;
    if (depth_ == 0) {
      // The legacy body is an object only.
      if (form_ == Form::legacy && shape != Shape::object) return false;
      shape_ = shape;
    } else if (depth_ == 1 && next_bytes_) {
      if (shape != Shape::array) return false;
      in_bytes_ = have_bytes_ = true;
    } else if (depth_ == 1) {
      // A container is never a field's value; under an unknown key it is skipped.
      if (shape_ == Shape::array || field_) return false;
    } else if (in_bytes_ && depth_ == 2) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Form form_;
  MetaFields fields_;
  Shape shape_ = Shape::none;
  int depth_ = 0;
  std::optional<std::size_t> field_;
  std::size_t next_index_ = 0;
  bool next_bytes_ = false;  // the last top-level key was "bytes"
  bool in_bytes_ = false;
  bool have_bytes_ = false;
  std::vector<std::uint8_t> bytes_;
};

std::optional<UploadBytesBody> legacy_body(MetaReader& reader) {
  auto meta = reader.meta();
  if (!meta || !reader.have_bytes()) return std::nullopt;
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(reader.take_bytes());
  const std::span<const std::uint8_t> view(*buffer);
  return UploadBytesBody{std::move(*meta), BytesSource{view, std::move(buffer)}};
}

// The legacy object as the page wrote it.
std::optional<UploadBytesBody> read_legacy(std::string_view text) {
  MetaReader reader(MetaReader::Form::legacy);
  if (!core::read_json_events(text, reader)) return std::nullopt;
  return legacy_body(reader);
}

// The same object when the host has already read it.
std::optional<UploadBytesBody> read_legacy(const Json& body) {
  MetaReader reader(MetaReader::Form::legacy);
  if (!core::replay_json(body, reader)) return std::nullopt;
  return legacy_body(reader);
}

}  // namespace

std::optional<UploadBytesMeta> parse_upload_meta(std::string_view json_text) {
  MetaReader reader(MetaReader::Form::header);
  if (!core::read_json_events(json_text, reader)) return std::nullopt;
  return reader.meta();
}

std::expected<UploadBytesMeta, std::string> read_upload_meta_header(
    const std::string* header_value) {
  if (header_value == nullptr || !files::is_header_text(*header_value)) {
    return std::unexpected(std::string(kNeedsMetaHeader));
  }
  auto meta = parse_upload_meta(files::decode_file_name_header(*header_value));
  if (!meta) return std::unexpected(std::string(kBadMetaHeader));
  return std::move(*meta);
}

std::expected<UploadBytesBody, std::string> upload_bytes_body(const host::Payload& payload) {
  if (const auto* raw = std::get_if<host::RawBody>(&payload)) {
    auto meta = read_upload_meta_header(raw->header(kUploadMetaHeader));
    if (!meta) return std::unexpected(std::move(meta.error()));
    return UploadBytesBody{std::move(*meta), BytesSource{raw->bytes, raw->owner}};
  }
  const auto* text = std::get_if<host::JsonText>(&payload);
  auto legacy = text ? read_legacy(text->text) : read_legacy(std::get<Json>(payload));
  if (!legacy) return std::unexpected(std::string(kBadLegacyBody));
  return std::move(*legacy);
}

std::uint64_t bytes_upload_limit(std::optional<std::uint64_t> max_bytes) {
  return std::min(max_bytes.value_or(kBytesUploadLimit), kBytesUploadLimit);
}

std::string image_size_message(std::uint64_t limit) {
  constexpr std::uint64_t mib = 1048576;
  if (limit >= mib && limit % mib == 0) {
    return "Choose an image smaller than " + std::to_string(limit / mib) + " MB";
  }
  return "Choose an image smaller than " + std::to_string(limit) + " bytes";
}

std::expected<backend::ApiResponse, std::string> upload_raw_bytes(const host::Payload& payload,
                                                                  backend::ApiOrigins& origins,
                                                                  UploadState& uploads) {
  auto body = upload_bytes_body(payload);
  if (!body) return std::unexpected(std::move(body.error()));
  UploadBytesMeta& meta = body->meta;
  const std::uint64_t limit = bytes_upload_limit(meta.max_bytes);
  const std::uint64_t size = body->bytes.bytes.size();
  if (size == 0 || size > limit) return std::unexpected(image_size_message(limit));
  // Neither the name nor the type is tested here; the transfer refuses a type that is not a
  // header value before anything is sent.
  UploadFile file{std::move(meta.file_name), std::move(meta.content_type), std::move(body->bytes),
                  size};
  return start_media_upload(UploadRequest{
      std::move(file), std::move(meta.upload_id), origins, uploads, std::move(meta.api_base),
      backend::choose_token(meta.bearer, meta.api_key), nullptr});
}

}  // namespace velmo::upload
