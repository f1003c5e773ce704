/*
 * Sends one file as a multipart form in a single POST and returns the API's answer.
 * direct_upload_request builds the request without touching a file; post_form_file then opens the
 * file, wraps its byte stream in the form and sends the result. The body is pulled through a
 * closure, so the file passes in chunks and is not gathered in memory. One boundary string has to
 * serve both the body and the Content-Type header, or the receiver cannot split the form.
 */
#include "upload/direct_upload.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "backend/api_client.h"
#include "upload/upload_flow.h"

namespace velmo::upload {

std::string multipart_boundary() {
  // Each 32-bit word gives eight digits, highest nibble first: 0x1a2b3c4d becomes "1a2b3c4d". Four
  // words make 32 digits, so the boundary has 43 characters with its prefix.
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string out = "velmo-form-";
  for (int i = 0; i < 4; ++i) {
    const auto word = random();
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(word >> shift) & 15];
  }
  return out;
}

// A bare quote would end the filename parameter and a line break would start a new header line.
// Other bytes pass unchanged, '%' included: a"b.png becomes a%22b.png.
std::string quoted_form_file_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

backend::http::BodySource multipart_file_body(const std::string& boundary,
                                              std::string_view file_name,
                                              std::string_view content_type,
                                              std::shared_ptr<ProgressBody> content) {
  // The file's own reads and progress are those of the raw upload; the form only wraps them.
  struct Form {
    std::string head;
    std::string tail;
    backend::http::BodySource content;
    std::size_t head_at = 0;
    bool content_done = false;
    std::size_t tail_at = 0;
  };
  // Shared by the copies of the closure, which all continue from the same position; the body can
  // therefore be read through only once.
  auto form = std::make_shared<Form>();
  form->head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
               quoted_form_file_name(file_name) +
               "\"\r\nContent-Type: " + std::string(content_type) + "\r\n\r\n";
  form->tail = "\r\n--" + boundary + "--\r\n";
  form->content = progress_body_source(std::move(content));
  // Must equal what the closure delivers in total. With a 43-character boundary the tail alone
  // counts 51 bytes.
  const std::uint64_t length = form->head.size() + form->content.length + form->tail.size();

  const auto copy = [](std::span<char> out, std::string_view from) {
    const std::size_t n = std::min(out.size(), from.size());
    std::memcpy(out.data(), from.data(), n);
    return n;
  };
  return {length, [form, copy](std::span<char> out) -> std::expected<std::size_t, std::string> {
            if (form->head_at < form->head.size()) {
              const std::size_t n = copy(out, std::string_view(form->head).substr(form->head_at));
              form->head_at += n;
              return n;
            }
            // A content read of 0 means its end, but returning that 0 would end the whole body
            // before the closing boundary. The call falls through to the tail instead, and the
            // flag keeps later calls from polling the content again.
            if (!form->content_done) {
              auto n = form->content.read(out);
              if (!n || *n > 0) return n;
              form->content_done = true;
            }
            const std::size_t n = copy(out, std::string_view(form->tail).substr(form->tail_at));
            form->tail_at += n;
            return n;
          }};
}

std::expected<backend::http::Request, std::string> direct_upload_request(
    backend::ApiOrigins& origins, std::string_view url, const std::string& credential) {
  auto snapshot = backend::snapshot_api_origins(origins);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // Checked after the snapshot, so a failed snapshot is the error reported when both are at fault.
  if (auto present = require_credential(credential); !present) {
    return std::unexpected(std::move(present.error()));
  }
  return backend::client_headers(*snapshot, "POST", url, credential);
}

std::expected<backend::ApiResponse, std::string> post_form_file(
    backend::http::Request request, const UploadFile& file,
    const backend::ApiAnswerLimits& limits) {
  auto content = ProgressBody::open(std::make_shared<SilentReporter>(), file);
  if (!content) return std::unexpected(std::move(content.error()));
  const std::string boundary = multipart_boundary();
  // Takes over the opened content; the request owns the stream from here on.
  request.body =
      multipart_file_body(boundary, file.file_name, file.content_type, std::move(*content));
  request.set_header("Content-Type", "multipart/form-data; boundary=" + boundary);
  request.head_timeout = limits.head_timeout;
  request.idle_timeout = limits.idle_timeout;
  auto response = backend::main_http_client().send(std::move(request));
  if (!response) return std::unexpected(response.error().describe());
  auto answer = backend::read_api_response(*response, limits.max_body);
  if (!answer) return std::unexpected(std::move(answer.error().text));
  return std::move(*answer);
}

}  // namespace velmo::upload
