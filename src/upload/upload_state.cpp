/*
 * Keeps track of running uploads so that calls from the page can reach them by id. register_upload
 * enters a cancel flag that cancel_upload raises; a cancel that finds no upload is queued for a
 * later registration. provide_bearer passes a token through a one-time hand-over. Where two
 * registry locks are held together, active_uploads is taken before early_cancels; keep that order,
 * or two threads can block each other.
 */
#include "upload/upload_state.h"

#include <algorithm>
#include <atomic>

namespace velmo::upload {

namespace {

std::atomic<std::uint64_t> anonymous_counter{0};

}  // namespace

bool BearerHandOver::deliver(std::string bearer) {
  {
    std::lock_guard lock(mutex_);
    // The receiver sets its mark under this same mutex, so true means that a receive already
    // waiting will return this value.
    if (receiver_gone_ || closed_ || value_) return false;
    value_.emplace(std::move(bearer));
  }
  changed_.notify_all();
  return true;
}

void BearerHandOver::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::optional<std::string> BearerHandOver::receive(core::Deadline deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so a bearer delivered earlier is returned at once. A
  // value wins over closing: provide_bearer does both, and the text still arrives.
  changed_.wait_until(lock, stop, deadline, [&] { return value_.has_value() || closed_; });
  receiver_gone_ = true;
  return std::exchange(value_, std::nullopt);
}

void remove_bearer_waiter(UploadRegistry& registry, const std::string& upload_id) {
  std::shared_ptr<BearerHandOver> removed;
  {
    auto waiters = registry.bearer_waiters.lock();
    if (!waiters) return;
    if (auto found = (*waiters)->find(upload_id); found != (*waiters)->end()) {
      // Moved out so that closing, which takes the hand-over's own mutex, happens after the
      // registry lock is let go.
      removed = std::move(found->second);
      (*waiters)->erase(found);
    }
  }
  if (removed) removed->close();
}

void UploadRegistration::release() {
  // Null after the first release or after a move, so the id is not freed twice.
  if (!registry_) return;
  std::shared_ptr<core::CancelFlag> dropped;
  if (auto active = registry_->active_uploads.lock()) {
    if (auto found = (*active)->find(upload_id_); found != (*active)->end()) {
      dropped = std::move(found->second);
      (*active)->erase(found);
    }
  }
  remove_bearer_waiter(*registry_, upload_id_);
  registry_.reset();
}

std::expected<RegisteredUpload, std::string> register_upload(
    const std::shared_ptr<UploadRegistry>& registry, const std::optional<std::string>& upload_id) {
  std::string id =
      upload_id ? *upload_id : "anonymous-upload-" + std::to_string(anonymous_counter.fetch_add(1));
  auto flag = std::make_shared<core::CancelFlag>();
  {
    auto active = registry->active_uploads.lock();
    if (!active) return std::unexpected(std::string(kRegistryBusy));
    if ((*active)->contains(id)) return std::unexpected(std::string(kIdInUse));
    // Looked at under the registration's lock, so a cancel that races it is never lost.
    if (auto queue = registry->early_cancels.lock()) {
      const auto before = (*queue)->size();
      // Removes every copy of the id, so repeated early cancels stop one upload and not the next.
      std::erase((**queue), id);
      if ((*queue)->size() != before) flag->cancel();
    }
    (*active)->emplace(id, flag);
  }
  // From here on, leaving by any path frees the id.
  UploadRegistration registration(id, registry);
  return RegisteredUpload{std::move(id), std::move(flag), std::move(registration)};
}

std::expected<core::FifoSemaphore::Permit, std::string> acquire_upload_slot(
    core::FifoSemaphore& slots, const core::CancelFlag& flag) {
  if (flag.cancelled()) return std::unexpected(std::string(kUploadCancelled));
  auto permit = slots.acquire(flag.token());
  if (!permit) return std::unexpected(std::string(kUploadCancelled));
  return std::move(*permit);
}

bool cancel_upload(UploadRegistry& registry, const std::string& upload_id) {
  // The early-cancel queue is taken under the same lock as the lookup, so that a registration
  // between the two cannot miss this cancel.
  std::shared_ptr<core::CancelFlag> running;
  {
    auto active = registry.active_uploads.lock();
    if (active) {
      if (auto found = (*active)->find(upload_id); found != (*active)->end()) {
        // Shares the flag, so it outlives a release that happens before the cancel below.
        running = found->second;
      }
    }
    if (!running) {
      if (auto queue = registry.early_cancels.lock()) {
        // With 256 ids queued, one more pushes out the oldest, whose cancel is then forgotten.
        if ((*queue)->size() >= kMostEarlyCancels) (*queue)->pop_front();
        (*queue)->push_back(upload_id);
      }
    }
  }
  if (!running) return false;
  running->cancel();
  return true;
}

bool provide_bearer(UploadRegistry& registry, const std::string& upload_id, std::string bearer) {
  std::shared_ptr<BearerHandOver> waiter;
  {
    auto waiters = registry.bearer_waiters.lock();
    if (!waiters) return false;
    if (auto found = (*waiters)->find(upload_id); found != (*waiters)->end()) {
      waiter = std::move(found->second);
      (*waiters)->erase(found);
    }
  }
  if (!waiter) return false;
  // Must come before the close, since a closed hand-over refuses delivery.
  const bool delivered = waiter->deliver(std::move(bearer));
  waiter->close();
  return delivered;
}

}  // namespace velmo::upload
