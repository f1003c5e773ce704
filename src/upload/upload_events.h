#pragma once
// How an upload talks back to the page: phase and progress events, the request for a fresh
// bearer and its wait, and the transfer body that reads the upload in chunks and counts them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "backend/http/http.h"
#include "core/json.h"
#include "host/invocation.h"
#include "upload/upload_request.h"
#include "upload/upload_state.h"

namespace velmo::upload {

inline constexpr std::size_t kChunkSize = 262144;
inline constexpr std::uint64_t kReportStep = 1048576;
inline constexpr std::chrono::seconds kFreshBearerWait{5};

enum class UploadPhase : std::uint8_t { presign, upload, record };

struct UploadEvent {
  enum class Kind : std::uint8_t { phase, progress, need_bearer };
  Kind kind = Kind::phase;
  UploadPhase phase = UploadPhase::presign;
  std::uint64_t sent = 0;
  std::uint64_t total = 0;

  static UploadEvent phase_of(UploadPhase phase) { return {Kind::phase, phase, 0, 0}; }
  static UploadEvent progress(std::uint64_t sent, std::uint64_t total) {
    return {Kind::progress, UploadPhase::presign, sent, total};
  }
  static UploadEvent need_bearer() { return {Kind::need_bearer, UploadPhase::presign, 0, 0}; }
};

// {"event":"phase","phase":…}, {"event":"progress","sent":…,"total":…}, {"event":"needBearer"}.
core::Json upload_event_json(const UploadEvent& event);
// False when the channel could not take the message.
bool send_upload_event(host::Channel& channel, const UploadEvent& event);

class UploadReporter {
 public:
  virtual ~UploadReporter() = default;
  // Never fails towards the caller.
  virtual void emit(const UploadEvent& event) = 0;
  // A fresh, non-blank bearer, or nothing; a stopped token ends the wait with nothing.
  virtual std::optional<std::string> fresh_bearer(std::stop_token cancel) = 0;
};

// Reports on the page's per-call channel and asks it for bearers through the registry.
class ChannelReporter final : public UploadReporter {
 public:
  // `page_named`: the page chose the id, so it can answer a bearer request for it.
  ChannelReporter(std::string upload_id, std::shared_ptr<UploadRegistry> registry,
                  std::shared_ptr<host::Channel> on_event, bool page_named,
                  std::chrono::milliseconds bearer_wait = kFreshBearerWait)
      : upload_id_(std::move(upload_id)),
        registry_(std::move(registry)),
        on_event_(std::move(on_event)),
        page_named_(page_named),
        bearer_wait_(bearer_wait) {}

  void emit(const UploadEvent& event) override;
  std::optional<std::string> fresh_bearer(std::stop_token cancel) override;

 private:
  std::string upload_id_;
  std::shared_ptr<UploadRegistry> registry_;
  std::shared_ptr<host::Channel> on_event_;
  bool page_named_;
  std::chrono::milliseconds bearer_wait_;
};

class SilentReporter final : public UploadReporter {
 public:
  void emit(const UploadEvent&) override {}
  std::optional<std::string> fresh_bearer(std::stop_token) override { return std::nullopt; }
};

// Inserts the id's waiter (replacing an older one), asks the page, waits up to `wait`, removes
// the waiter again. A blank delivery counts as none; a delivered bearer is used untrimmed.
std::optional<std::string> wait_fresh_bearer(UploadRegistry& registry, const std::string& upload_id,
                                             host::Channel& channel, std::chrono::milliseconds wait,
                                             std::stop_token cancel);

// The upload's bytes in chunks of 256 KiB, exactly `size` of them, with a progress event each
// time another MiB was read and when the last chunk was read.
class ProgressBody {
 public:
  // files::kCouldNotReadUpload when a path cannot be opened.
  static std::expected<std::shared_ptr<ProgressBody>, std::string> open(
      std::shared_ptr<UploadReporter> reporter, const UploadFile& file);

  // The next chunk (valid until the next call), empty at the end, or a failure text: "early eof"
  // when the file ends before `total`, the system's text for a read error.
  std::expected<std::span<const char>, std::string> poll();

  std::uint64_t total() const { return total_; }

  ProgressBody(std::shared_ptr<UploadReporter> reporter, UploadSource source,
               std::shared_ptr<const core::UniqueFd> fd, std::uint64_t total)
      : reporter_(std::move(reporter)),
        source_(std::move(source)),
        fd_(std::move(fd)),
        total_(total) {}

 private:
  std::shared_ptr<UploadReporter> reporter_;
  UploadSource source_;
  std::shared_ptr<const core::UniqueFd> fd_;  // for a path
  std::uint64_t sent_ = 0;
  std::uint64_t last_reported_ = 0;
  std::uint64_t total_ = 0;
  std::vector<char> chunk_;
};

// The body as the transfer layer pulls it; the announced length is the body's total.
backend::http::BodySource progress_body_source(std::shared_ptr<ProgressBody> body);

}  // namespace velmo::upload
