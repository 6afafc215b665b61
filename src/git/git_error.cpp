/*
 * Builds the git layer's typed errors and judges whether a failed operation is worth repeating, by
 * walking the error's chain of causes.
 */
#include "git/git_error.h"

#include "base/stop.h"
#include "net/http.h"

namespace git {

base::Error protocolError(std::string text) { return base::makeError("GitProtocolError", std::move(text)); }
base::Error packError(std::string text) { return base::makeError("PackError", std::move(text)); }
base::Error remoteError(std::string text) { return base::makeError("GitRemoteError", std::move(text)); }

bool isRetryable(const base::Error& error) {
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    if (base::isStopped(*e)) return false;
    // The outermost status decides: 503 gives true, 404 gives false.
    if (const auto* status = net::unexpectedStatus(*e)) return status->status >= 500;
  }
  return true;
}

}  // namespace git
