// Streaming one archive from its link straight into the bucket as it
// arrives: no scratch file, the body cut into parts by storage::StreamUpload.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mirror/context.h"
#include "net/http.h"
#include "storage/uploader.h"

namespace mirror {

// A download that has not moved a byte for this long is broken off: a head
// or a chunk that never ends is then one more broken download. Generous,
// since GitHub may think a while before it sends a large archive's bytes.
inline constexpr std::chrono::seconds kStreamStallLimit{60};
// A repository whose download broke off is tried again from its lookup (the
// archive link may have expired) this many times in all, this long apart.
inline constexpr int kStreamAttempts = 3;
inline constexpr std::chrono::seconds kStreamRetryPause{1};

// What a streamed transfer came to.
struct StreamOutcome {
  std::optional<base::Error> error;  // none: stored
  // The download broke off (reset, cut, stalled) rather than being refused:
  // the repository is worth another try from its lookup. Nothing was stored.
  bool download_broke = false;
  std::uint64_t size = 0;  // bytes stored
  net::Headers answer;     // the archive answer's header fields, once its 2xx head arrived
};

// The upload options of one archive, decided once its answer's head has
// arrived (the commit of the metadata comes from it) and before any byte is
// sent.
using OptionsForAnswer = std::function<std::vector<storage::UploadOption>(const net::Headers& answer)>;

// Prints the download and the upload start lines (both name archive_name,
// as nothing is written under the scratch directory), sends one GET for
// link_text through the context's client (its redirects, gzip, proxies and
// limits apply, with kStreamStallLimit) and pushes the body of a 2xx answer
// into an upload of the archive to the context's bucket under the key
// archive_name, in parts of kArchivePartSize. Stored only when the body
// arrived whole and S3 confirmed it; any failure aborts what was begun before
// it returns, and so does the context's stop. Prints nothing else: the caller
// prints a failure. Errors: the client's `Get "URL": cause`, `Get "URL":
// unexpected status code: 404 Not Found` for a final status outside 200-299
// (nothing sent to S3), the transport's error when the body broke off, the
// upload's error.
[[nodiscard]] StreamOutcome streamArchive(std::string_view link_text, const std::string& archive_name,
                                          const RunContext& context, const OptionsForAnswer& options);

}  // namespace mirror
