#include "host/stop_signal.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/stop.h"
#include "host/log.h"

namespace host {
namespace {

[[noreturn]] void stopOnSigterm(sigset_t set) {
  int received = 0;
  while (sigwait(&set, &received) != 0) {
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  logMessage("SIGTERM received, stopping");
  (void)base::processStop().stop(deadline);
  // Standard output is written through at every line, so nothing is lost by
  // not flushing it here (a flush could wait on a writer stuck on a full
  // pipe). The process ends by the signal itself, so the host sees the same
  // status as from a process that does not handle it.
  (void)::signal(SIGTERM, SIG_DFL);
  (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  (void)::raise(SIGTERM);
  std::_Exit(128 + SIGTERM);
}

}  // namespace

void startStopOnSigterm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  try {
    std::thread(stopOnSigterm, set).detach();
  } catch (const std::system_error&) {
    // Without the thread SIGTERM must keep its default effect.
    (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace host
