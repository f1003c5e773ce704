#pragma once
// Libraries opened at run time (dlopen) instead of by the loader before main: the start does not
// wait for a library, and the libraries it pulls in, until something first needs it.

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace velmo::core {

struct LoadFailure {
  std::string text;  // names the library and says why
  // The process had no descriptor left to open it with: a later try may succeed.
  bool out_of_descriptors = false;
};

class SharedLibrary {
 public:
  // Every symbol bound at once and kept out of the global scope.
  static std::expected<SharedLibrary, LoadFailure> open(const char* name);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The address of `symbol`, or null when the library has none.
  void* address(const char* symbol) const;
  // Leaves the library loaded for the rest of the run, whatever becomes of this object.
  void keep_loaded() { handle_ = nullptr; }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// Fills a table of a library's functions and keeps the first symbol the library lacks.
class SymbolBinder {
 public:
  explicit SymbolBinder(const SharedLibrary& library) : library_(library) {}

  template <class F>
  void operator()(F*& function, const char* symbol) {
    function = reinterpret_cast<F*>(library_.address(symbol));
    if (function == nullptr && missing_.empty()) missing_ = symbol;
  }
  // Empty while every symbol was found.
  const std::string& missing() const { return missing_; }

 private:
  const SharedLibrary& library_;
  std::string missing_;
};

// A library and the table of its functions that the program calls, loaded by the first get()
// that finds it, from any thread. A library that cannot be opened is tried again by the next
// get() (a shortage of descriptors passes); one that lacks a function stays refused. Once
// loaded it is never unloaded: it may have registered types or handlers of its own.
template <class Functions>
class OnDemandLibrary {
 public:
  using Bind = void (*)(SymbolBinder&, Functions&);
  OnDemandLibrary(const char* name, Bind bind) : name_(name), bind_(bind) {}
  OnDemandLibrary(const OnDemandLibrary&) = delete;
  OnDemandLibrary& operator=(const OnDemandLibrary&) = delete;

  std::expected<const Functions*, LoadFailure> get() {
    if (loaded_.load(std::memory_order_acquire)) return &functions_;
    std::lock_guard lock(mutex_);
    if (loaded_.load(std::memory_order_relaxed)) return &functions_;
    if (refused_) return std::unexpected(*refused_);
    auto library = SharedLibrary::open(name_);
    if (!library) return std::unexpected(std::move(library.error()));
    SymbolBinder binder(*library);
    bind_(binder, functions_);
    if (!binder.missing().empty()) {
      refused_ = LoadFailure{std::string(name_) + " has no " + binder.missing()};
      return std::unexpected(*refused_);
    }
    library->keep_loaded();
    loaded_.store(true, std::memory_order_release);
    return &functions_;
  }

 private:
  const char* name_;
  Bind bind_;
  std::mutex mutex_;
  std::atomic<bool> loaded_{false};
  Functions functions_{};  // written once, before loaded_
  std::optional<LoadFailure> refused_;
};

}  // namespace velmo::core
