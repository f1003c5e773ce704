#pragma once
// The application handle: the host's ports, the event hub, the runtime and the managed states.
// One instance lives for the whole run; commands and callbacks reach everything through it.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/app_folders.h"
#include "core/runtime.h"
#include "host/application.h"
#include "ipc/events.h"

namespace velmo::ipc {

class App {
 public:
  App(host::Ports ports, core::Runtime& runtime, core::AppFolders folders);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const host::Ports& ports() const { return ports_; }
  std::shared_ptr<host::Window> window(std::string_view label) const;
  host::Notifier& notifier() const { return *ports_.notifier; }
  host::Opener& opener() const { return *ports_.opener; }
  host::Dialogs& dialogs() const { return *ports_.dialogs; }
  host::ProcessControl& process() const { return *ports_.process; }
  EventHub& events() { return events_; }
  core::Runtime& runtime() const { return runtime_; }
  const core::AppFolders& folders() const { return folders_; }

  // Managed states, one instance per type. A state type names itself with `kStateName`.
  // Registering a type twice is refused (returns false).
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return manage_erased(std::type_index(typeid(T)), std::string(T::kStateName),
                         std::static_pointer_cast<void>(std::move(state)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
  }

 private:
  struct ManagedState {
    std::type_index type;
    std::string name;
    std::shared_ptr<void> value;
  };
  bool manage_erased(std::type_index type, std::string name, std::shared_ptr<void> value);
  std::shared_ptr<void> find_state(std::type_index type) const;

  host::Ports ports_;
  core::Runtime& runtime_;
  core::AppFolders folders_;
  EventHub events_;
  mutable std::shared_mutex states_mutex_;
  std::vector<ManagedState> states_;
};

}  // namespace velmo::ipc
