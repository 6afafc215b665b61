// Fetching one repository archive from its link into its scratch file.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/stop.h"
#include "net/http.h"

namespace mirror {

// Prints the start line, creates the scratch file's parent directories (mode
// 0777 before the umask), sends one GET for link_text through client (its
// redirects, gzip, proxies and limits apply) and streams the body into a
// temporary file beside scratch_path, renamed over it once the body has
// arrived whole (mode 0666 before the umask). On every failure the temporary
// is removed and an existing scratch file stays as it was. The temporary is
// registered with stop for removal; once the stop has begun
// no temporary is made, no more body bytes are written (the transfer breaks
// off) and none is renamed (the error is base::stoppedError()), so guarding
// scratch_path against the stop is the caller's part.
//
// Errors: "mkdir DIR: reason" (no request sent), the client's `Get "URL": cause`,
// `Get "URL": unexpected status code: 404 Not Found` for a final status outside
// 200-299 (nothing written), "open PATH: reason", "write PATH: reason", or the
// transport's error when the body breaks off. URLs in the start line and in
// errors of our own have their credentials hidden (github::redactedUrl). On
// success the final answer's header fields go to answer_headers, if given.
Status downloadFile(std::string_view link_text, std::string_view scratch_path, net::Client& client,
                    base::StopRegistry& stop, net::Headers* answer_headers = nullptr);

}  // namespace mirror
