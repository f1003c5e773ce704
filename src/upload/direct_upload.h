#pragma once
// A picked file posted as one multipart/form-data part to an API URL the page names: no upload
// id, no slot, no progress, no bearer hand-over.

#include <memory>
#include <string>
#include <string_view>

#include "backend/http/http.h"
#include "upload/upload_events.h"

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

}  // namespace velmo::upload
