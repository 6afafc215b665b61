/*
 * Keeps actions to be run when the process stops. add() returns a Handle whose release takes the
 * action off again; stop() marks the registry as stopping, starts the registered actions side by
 * side and waits for them up to a deadline. From then on add() and beforeStop() refuse with the
 * error that isStopped() recognises. mutex_ guards the entries and the running count, and
 * finished_ signals that an action has ended.
 */
#include "base/stop.h"

#include <unistd.h>

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace base {
namespace {

struct Stopped {};

}  // namespace

StopRegistry::Handle::Handle(Handle&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_) {}

StopRegistry::Handle& StopRegistry::Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

StopRegistry::Handle::~Handle() { release(); }

void StopRegistry::Handle::release() {
  // The pointer is cleared first, so a second release, or the destructor after a move, does
  // nothing.
  if (registry_ != nullptr) std::exchange(registry_, nullptr)->remove(id_);
}

StopRegistry::~StopRegistry() {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [this] { return running_ == 0; });
}

Result<StopRegistry::Handle> StopRegistry::add(Action action) {
  const std::lock_guard lock(mutex_);
  // Checked under mutex_, so a new entry is either seen by stop() or refused.
  if (stopping()) return std::unexpected(stoppedError());
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{std::move(action), false});
  return Handle(this, id);
}

Result<StopRegistry::Handle> StopRegistry::removeOnStop(std::string path) {
  return add([path = std::move(path)] { (void)::unlink(path.c_str()); });
}

void StopRegistry::remove(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  // Waits out an action that has started, so an action must not release its own handle: it would
  // wait for itself.
  finished_.wait(lock, [&] {
    const auto entry = entries_.find(id);
    return entry == entries_.end() || !entry->second.running;
  });
  entries_.erase(id);
}

Status StopRegistry::beforeStop(const std::function<void()>& step) {
  // Makes stop() wait until the step is done. mutex_ stays free, so the step may call add().
  const std::shared_lock gate(gate_);
  if (stopping()) return std::unexpected(stoppedError());
  step();
  return ok();
}

std::size_t StopRegistry::stop(std::chrono::steady_clock::time_point deadline) {
  std::vector<Entry*> started;
  {
    const std::unique_lock gate(gate_);
    const std::lock_guard lock(mutex_);
    if (stopping()) return 0;
    stopping_.store(true, std::memory_order_release);
    for (auto& [id, entry] : entries_) {
      entry.running = true;
      started.push_back(&entry);
    }
    running_ = started.size();
  }
  // One thread each: an action that waits on the network must not hold up
  // the removal of a file, nor one upload's cancellation another's.
  for (Entry* entry : started) {
    try {
      std::thread([this, entry] { runEntry(*entry); }).detach();
    } catch (const std::system_error&) {
      runEntry(*entry);
    }
  }
  std::unique_lock lock(mutex_);
  finished_.wait_until(lock, deadline, [this] { return running_ == 0; });
  return running_;
}

void StopRegistry::runEntry(Entry& entry) {
  // The entry stays in place while it runs: remove() waits for it.
  entry.action();
  const std::lock_guard lock(mutex_);
  entry.running = false;
  --running_;
  // Notified under the lock, so the destructor cannot finish its wait and destroy finished_ during
  // the call.
  finished_.notify_all();
}

void StopRegistry::holdIfStopping() const {
  if (!stopping()) return;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

StopRegistry& processStop() {
  static StopRegistry* const registry = new StopRegistry;  // outlives every thread that registers
  return *registry;
}

Error stoppedError() { return Error("Stopped", "the process is stopping", Stopped{}); }

bool isStopped(const Error& error) { return error.detail<Stopped>() != nullptr; }

}  // namespace base
