/*
 * Carries upload events to the page, waits for a fresh bearer from it, and reads the content being
 * uploaded. Events become JSON and go out over the host channel; a bearer request also leaves a
 * hand-over in the registry under the upload id, where the answer can reach the waiting call.
 * ProgressBody reads the source chunk by chunk and reports progress as it goes, and
 * progress_body_source adapts those chunks to the buffer sizes an HTTP body reader asks for.
 */
#include "upload/upload_events.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/os.h"
#include "core/text.h"
#include "files/local_media.h"

namespace velmo::upload {

namespace {

std::string_view phase_text(UploadPhase phase) {
  switch (phase) {
    case UploadPhase::presign:
      return "presign";
    case UploadPhase::upload:
      return "upload";
    case UploadPhase::record:
      return "record";
  }
  // Reached only by a value that no case names.
  return "presign";
}

}  // namespace

core::Json upload_event_json(const UploadEvent& event) {
  core::Json out = core::Json::object();
  switch (event.kind) {
    case UploadEvent::Kind::phase:
      out["event"] = "phase";
      out["phase"] = phase_text(event.phase);
      break;
    case UploadEvent::Kind::progress:
      out["event"] = "progress";
      out["sent"] = event.sent;
      out["total"] = event.total;
      break;
    case UploadEvent::Kind::need_bearer:
      out["event"] = "needBearer";
      break;
  }
  return out;
}

// A standard exception while building or sending the event counts as not delivered, so callers
// have one failure to handle.
bool send_upload_event(host::Channel& channel, const UploadEvent& event) {
  try {
    return channel.try_send(upload_event_json(event));
  } catch (const std::exception&) {
    return false;
  }
}

void ChannelReporter::emit(const UploadEvent& event) {
  // The result is dropped on purpose: an upload goes on even if the page no longer takes its
  // events.
  if (on_event_) (void)send_upload_event(*on_event_, event);
}

std::optional<std::string> ChannelReporter::fresh_bearer(std::stop_token cancel) {
  // The page cannot answer for an id it was never told.
  if (!on_event_ || !page_named_) return std::nullopt;
  return wait_fresh_bearer(*registry_, upload_id_, *on_event_, bearer_wait_, std::move(cancel));
}

std::optional<std::string> wait_fresh_bearer(UploadRegistry& registry, const std::string& upload_id,
                                             host::Channel& channel, std::chrono::milliseconds wait,
                                             std::stop_token cancel) {
  // Registered before the page is asked, so that a quick answer already finds its hand-over.
  auto hand_over = std::make_shared<BearerHandOver>();
  std::shared_ptr<BearerHandOver> replaced;
  {
    auto waiters = registry.bearer_waiters.lock();
    if (!waiters) return std::nullopt;
    auto& slot = (**waiters)[upload_id];
    replaced = std::exchange(slot, hand_over);
  }
  // Done once the registry lock is released, so closing the older wait does not hold up other
  // users of the map.
  if (replaced) replaced->close();

  std::optional<std::string> bearer;
  if (send_upload_event(channel, UploadEvent::need_bearer())) {
    bearer = hand_over->receive(core::deadline_after(wait), std::move(cancel));
  } else {
    (void)hand_over->receive(core::Clock::now(), {});
  }
  // Only this wait's own entry goes; a newer wait of the same id keeps its one.
  if (auto waiters = registry.bearer_waiters.lock()) {
    // Compared by pointer, not just by id: if wait B replaced wait A's entry, A finds B's
    // hand-over here and leaves it alone.
    if (auto found = (*waiters)->find(upload_id);
        found != (*waiters)->end() && found->second == hand_over) {
      (*waiters)->erase(found);
    }
  }
  // A blank answer counts as none; any other is returned untrimmed.
  if (!bearer || core::trim_white_space(*bearer).empty()) return std::nullopt;
  return bearer;
}

std::expected<std::shared_ptr<ProgressBody>, std::string> ProgressBody::open(
    std::shared_ptr<UploadReporter> reporter, const UploadFile& file) {
  std::shared_ptr<const core::UniqueFd> fd;
  // An already open descriptor is preferred to opening the path again. For a bytes source fd stays
  // null, and poll does not use it then.
  if (const auto* path = std::get_if<PathSource>(&file.source)) {
    fd = path->fd;
    if (!fd || !*fd) {
      core::UniqueFd opened(::open(path->path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!opened) return std::unexpected(files::kCouldNotReadUpload);
      fd = std::make_shared<const core::UniqueFd>(std::move(opened));
    }
  }
  return std::make_shared<ProgressBody>(std::move(reporter), file.source, std::move(fd), file.size);
}

// Returns the next chunk, or an empty span at the end. The span points into chunk_, which the next
// call overwrites, so it must be used up first. A total of 0 ends at once without a progress
// event.
std::expected<std::span<const char>, std::string> ProgressBody::poll() {
  if (sent_ >= total_) return std::span<const char>();
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(total_ - sent_, kChunkSize));
  chunk_.resize(length);
  if (const auto* bytes = std::get_if<BytesSource>(&source_)) {
    std::memcpy(chunk_.data(), bytes->bytes.data() + sent_, length);
  } else {
    // Positioned reads from the start, whatever else used the descriptor before.
    std::size_t filled = 0;
    while (filled < length) {
      const ssize_t got = ::pread(fd_->get(), chunk_.data() + filled, length - filled,
                                  static_cast<off_t>(sent_ + filled));
      // Interrupted by a signal before reading anything; the same range is tried again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(core::os_error_text(errno));
      // The file is shorter than the announced total. Ending quietly would leave the body short of
      // its declared length, so this is an error; bytes beyond the total are never read.
      if (got == 0) return std::unexpected(std::string("early eof"));
      filled += static_cast<std::size_t>(got);
    }
  }
  sent_ += length;
  // Reports at most once per kReportStep bytes, plus once at the very end so the last event has
  // sent equal to total. The count is of bytes read from the source, not yet of bytes sent.
  if (sent_ == total_ || sent_ - last_reported_ >= kReportStep) {
    last_reported_ = sent_;
    reporter_->emit(UploadEvent::progress(sent_, total_));
  }
  return std::span<const char>(chunk_.data(), length);
}

backend::http::BodySource progress_body_source(std::shared_ptr<ProgressBody> body) {
  struct Cursor {
    std::shared_ptr<ProgressBody> body;
    std::span<const char> chunk;
  };
  // Holds the body and the unread rest of its chunk together, so the span's memory lives as long
  // as the closure.
  auto cursor = std::make_shared<Cursor>(Cursor{std::move(body), {}});
  const std::uint64_t length = cursor->body->total();
  return {length, [cursor](std::span<char> out) -> std::expected<std::size_t, std::string> {
            // Polls only when the last chunk is used up, which keeps the span valid. A 100-byte
            // chunk read into 64-byte buffers gives 64, then 36, and only then the next poll.
            if (cursor->chunk.empty()) {
              auto next = cursor->body->poll();
              if (!next) return std::unexpected(std::move(next.error()));
              cursor->chunk = *next;
              if (cursor->chunk.empty()) return 0;
            }
            const std::size_t n = std::min(out.size(), cursor->chunk.size());
            std::memcpy(out.data(), cursor->chunk.data(), n);
            cursor->chunk = cursor->chunk.subspan(n);
            return n;
          }};
}

}  // namespace velmo::upload
