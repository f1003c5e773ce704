#pragma once
// Media requests and the job task: a request creates or updates the media's entry and starts at
// most one job per media; the job works in passes, each under one permit of the service.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/api_origins.h"
#include "ipc/command_error.h"
#include "native_media/media_records.h"
#include "url/url.h"

namespace velmo::native_media {

class MediaService;

// No content type, or one without "text/" at its start and "json" anywhere (parameters and
// letter case included).
bool is_media_content_type(std::optional<std::string_view> content_type);

// The parsed URL when the media host policy allows it.
std::expected<url::Url, ipc::CommandError> check_media_url(backend::ApiOrigins& origins,
                                                           std::string_view url_text);

// The body of the page's request for a media; answers the media's record.
std::expected<MediaAsset, ipc::CommandError> request_media(backend::ApiOrigins& origins,
                                                           ipc::App& app, std::string_view url_text,
                                                           bool proxy);

// The job task of one media, run until nothing is needed or it is cancelled.
void run_media_job(std::shared_ptr<MediaService> service, MediaKey key);

}  // namespace velmo::native_media
