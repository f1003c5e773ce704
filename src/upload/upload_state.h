#pragma once
// Managed state of media uploads: the registry of running uploads, queued early cancels and
// bearer waiters, and the three transfer slots, with the operations that are its only writers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/cancel_flag.h"
#include "core/poisonable_mutex.h"
#include "core/runtime.h"

namespace velmo::upload {

inline constexpr std::size_t kUploadSlots = 3;
inline constexpr std::size_t kMostEarlyCancels = 256;

inline constexpr std::string_view kRegistryBusy = "busy: Velmo is busy";
inline constexpr std::string_view kIdInUse = "invalid_argument: that upload id is already in use";
inline constexpr std::string_view kUploadCancelled = "cancelled: Upload cancelled";
inline constexpr std::string_view kSlotsBusy = "busy: Velmo is busy, try again";

// One hand-over of a fresh bearer from the page to a waiting upload. Closing it (the registry
// dropped its entry) ends the wait without a bearer.
class BearerHandOver {
 public:
  // False when the waiter has already given up, or the hand-over was closed or used.
  bool deliver(std::string bearer);
  void close();
  // The delivered text, or nothing when closed, past the deadline or stopped. Afterwards every
  // delivery is refused.
  std::optional<std::string> receive(core::Deadline deadline, std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<std::string> value_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

struct UploadRegistry {
  core::PoisonableMutex<std::unordered_map<std::string, std::shared_ptr<core::CancelFlag>>>
      active_uploads;
  core::PoisonableMutex<std::deque<std::string>> early_cancels;  // oldest first
  core::PoisonableMutex<std::unordered_map<std::string, std::shared_ptr<BearerHandOver>>>
      bearer_waiters;
};

struct UploadState {
  static constexpr std::string_view kStateName = "UploadState";
  std::shared_ptr<UploadRegistry> registry = std::make_shared<UploadRegistry>();
  std::shared_ptr<core::FifoSemaphore> upload_slots =
      std::make_shared<core::FifoSemaphore>(kUploadSlots);
};

// Removes the id's waiter, closing its hand-over. Nothing happens when the lock is poisoned.
void remove_bearer_waiter(UploadRegistry& registry, const std::string& upload_id);

// Held by a flow from its registration to its end; releasing it frees the id.
class UploadRegistration {
 public:
  UploadRegistration(std::string upload_id, std::shared_ptr<UploadRegistry> registry)
      : upload_id_(std::move(upload_id)), registry_(std::move(registry)) {}
  UploadRegistration(UploadRegistration&& other) noexcept = default;
  UploadRegistration& operator=(UploadRegistration&&) = delete;
  UploadRegistration(const UploadRegistration&) = delete;
  UploadRegistration& operator=(const UploadRegistration&) = delete;
  ~UploadRegistration() { release(); }

  void release();  // once; later calls do nothing

 private:
  std::string upload_id_;
  std::shared_ptr<UploadRegistry> registry_;
};

struct RegisteredUpload {
  std::string upload_id;
  std::shared_ptr<core::CancelFlag> flag;
  UploadRegistration registration;
};

// The page's id unchanged, else "anonymous-upload-<n>". A cancel queued for the id before it
// registers cancels the new flag at once.
std::expected<RegisteredUpload, std::string> register_upload(
    const std::shared_ptr<UploadRegistry>& registry, const std::optional<std::string>& upload_id);

// A permit in arrival order, or "cancelled: Upload cancelled" when the flag goes up first; a
// cancelled waiter never holds a permit.
std::expected<core::FifoSemaphore::Permit, std::string> acquire_upload_slot(
    core::FifoSemaphore& slots, const core::CancelFlag& flag);

// True when a running upload of that id was told to stop; otherwise the id is queued.
bool cancel_upload(UploadRegistry& registry, const std::string& upload_id);

// True when the bearer reached a waiting upload of that id.
bool provide_bearer(UploadRegistry& registry, const std::string& upload_id, std::string bearer);

}  // namespace velmo::upload
