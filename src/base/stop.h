// The stop: what must be undone when the process is told to end (files to
// remove, remote work to cancel), registered by whoever creates it and run
// once, side by side and within a bound, by whoever handles the request to
// end. Once the stop has begun nothing more can be registered and no guarded
// step runs, so nothing the stop should undo can appear after it looked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/error.h"

namespace base {

class StopRegistry {
 public:
  // Runs on a thread of its own while other threads go on; must not throw.
  using Action = std::function<void()>;

  // Keeps one action registered. Letting go of it (destruction, or assigning
  // another handle) unregisters the action, waiting first while the stop runs
  // it, so what the action refers to outlives its run. An empty handle holds
  // nothing.
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

   private:
    friend class StopRegistry;
    Handle(StopRegistry* registry, std::uint64_t id) : registry_(registry), id_(id) {}
    void release();

    StopRegistry* registry_ = nullptr;
    std::uint64_t id_ = 0;
  };

  StopRegistry() = default;
  StopRegistry(const StopRegistry&) = delete;
  StopRegistry& operator=(const StopRegistry&) = delete;
  // Waits for actions still running; every handle must be gone by then.
  ~StopRegistry();

  // Registers action for the stop. Fails with stoppedError() once the stop
  // has begun.
  Result<Handle> add(Action action);
  // add() of the removal of the file at path (unlink; a missing file is no
  // failure).
  Result<Handle> removeOnStop(std::string path);

  // Runs step unless the stop has begun, and holds the stop off until step
  // returns: a step that creates a file and registers its removal is either
  // wholly before the stop, which then removes the file, or never runs.
  // Fails with stoppedError(), step not run, once the stop has begun. step
  // must be short (a system call or two) and may call add().
  Status beforeStop(const std::function<void()>& step);

  [[nodiscard]] bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Begins the stop: waits for guarded steps in flight, closes registration,
  // starts every registered action on a thread of its own and returns once
  // all have finished or at deadline, whichever comes first, with the number
  // still running. Only the first call does anything; later ones return 0.
  std::size_t stop(std::chrono::steady_clock::time_point deadline);

  // Blocks the calling thread for good once the stop has begun (whoever runs
  // the stop ends the process); returns at once while it has not.
  void holdIfStopping() const;

 private:
  struct Entry {
    Action action;
    bool running = false;
  };
  void remove(std::uint64_t id);
  void runEntry(Entry& entry);

  std::shared_mutex gate_;  // held shared by guarded steps, exclusively by the stop's start
  std::mutex mutex_;        // guards what follows
  std::condition_variable finished_;
  std::map<std::uint64_t, Entry> entries_;  // a map: running entries must not move
  std::uint64_t next_id_ = 1;
  std::size_t running_ = 0;
  std::atomic<bool> stopping_ = false;
};

// The process's registry, never destroyed: the entry lends it to each run,
// whose transfers register with it, and the handler of the request to end
// runs it. Code that is handed a registry uses that one; a test makes its own.
[[nodiscard]] StopRegistry& processStop();

// "the process is stopping" (type "Stopped"): refused because the stop has begun.
[[nodiscard]] Error stoppedError();
[[nodiscard]] bool isStopped(const Error& error);

}  // namespace base
