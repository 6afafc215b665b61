// The errors of the git layer, their makers and questions.
#pragma once

#include <string>

#include "base/error.h"

namespace git {

// The server's answer does not follow the protocol (type "GitProtocolError").
[[nodiscard]] base::Error protocolError(std::string text);
// The pack is malformed or its checksum is wrong (type "PackError").
[[nodiscard]] base::Error packError(std::string text);
// The server reported an error itself, an ERR line or side-band 3 text (type
// "GitRemoteError").
[[nodiscard]] base::Error remoteError(std::string text);

// A failure another attempt from discovery may cure: a broken or malformed
// answer, a bad pack, a server error, a transport failure, a 5xx status.
// Not a 4xx status (a missing or refused repository), nor a stop.
[[nodiscard]] bool isRetryable(const base::Error& error);

}  // namespace git
