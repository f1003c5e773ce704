#pragma once
// A picked file posted as one multipart/form-data part to an API URL the page names: no upload
// id, no slot, no progress, no bearer hand-over.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "backend/api_origins.h"
#include "backend/api_request.h"
#include "backend/http/http.h"
#include "upload/upload_events.h"
#include "upload/upload_request.h"

namespace velmo::upload {

// A fresh boundary that cannot occur by chance in the part's header lines.
std::string multipart_boundary();

// The quoted-string form of a file name in the part's header: '"', CR and LF escaped as the
// HTML form encoder does.
std::string quoted_form_file_name(std::string_view name);

// The form with its one part "file": header lines, the streamed content, the closing boundary;
// its length is known in advance.
backend::http::BodySource multipart_file_body(const std::string& boundary,
                                              std::string_view file_name,
                                              std::string_view content_type,
                                              std::shared_ptr<ProgressBody> content);

// The POST to the page's API URL with the client headers, made before the user is asked for a
// file so that a call that must fail shows no dialog: the snapshot's failure, "No credential
// configured" for a blank credential, else the texts of client_headers.
std::expected<backend::http::Request, std::string> direct_upload_request(
    backend::ApiOrigins& origins, std::string_view url, const std::string& credential);

// The file sent as the form's one part on the main API client; the API's answer whatever its
// status, or the failure text of reading the file, sending or reading the answer. The answer has
// the limits of an API request; while the form goes out, its idle limit watches it move.
std::expected<backend::ApiResponse, std::string> post_form_file(
    backend::http::Request request, const UploadFile& file,
    const backend::ApiAnswerLimits& limits = {});

}  // namespace velmo::upload
