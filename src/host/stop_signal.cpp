#include "host/stop_signal.h"

#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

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
  // What did not finish in time (an abort still waiting on S3) is left
  // behind; saying so tells the operator why an upload may stay open.
  if (const std::size_t unfinished = base::processStop().stop(deadline); unfinished > 0)
    logMessage(fmt::format("stopping: {} clean-up step(s) unfinished after {} ms", unfinished, kStopBound.count()));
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
