// The transfer of one repository as a git bundle: the refs and the pack are
// fetched over git's smart HTTP protocol and the bundle is written into its
// object as the pack arrives, checked on the way; nothing touches a disk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "git/upload_pack.h"
#include "mirror/incremental/bundle_marker.h"
#include "net/http.h"

namespace mirror {

// Tries of one bundle: the first and at most two more, each from discovery.
inline constexpr int kBundleAttempts = 3;

// Where a bundle's bytes go: an object being stored.
class BundleWriter {
 public:
  virtual ~BundleWriter() = default;
  virtual Status write(std::string_view bytes) = 0;
  // The bundle is whole: stores it and gives its size in bytes.
  virtual Result<std::uint64_t> finish() = 0;
  // Gives it up; nothing of it is stored.
  virtual void abort() = 0;
};
// Opens the writer of the object key; nothing is stored until its finish().
using OpenBundleWriter = std::function<Result<std::unique_ptr<BundleWriter>>(const std::string& key)>;

struct BundleJob {
  std::string url;  // the list entry, for the lines
  git::Remote remote;
  std::string key;                       // OWNER/NAME/STAMP.bundle
  std::optional<BundleMarker> previous;  // the last stored bundle, when its marker was read
  bool skip_unchanged = false;           // refs equal to previous's: nothing is fetched
  int chain_limit = 0;                   // bundles per chain (see planBundle); 0 or 1: all complete
};

struct StoredBundle {
  bool unchanged = false;  // the refs are those of previous: nothing was stored
  std::uint64_t bytes = 0;
  BundleMarker marker;  // stored: the marker naming it
};

// The git URL of a repository on a git host: "https://github.com/OWNER/NAME.git".
[[nodiscard]] std::string gitUrl(std::string_view origin, std::string_view owner, std::string_view name);

// The start line: "bundling GIT_URL into KEY".
[[nodiscard]] std::string bundleStartLine(std::string_view git_url, std::string_view key);

// Stores the bundle of job's repository under job.key: discovery, ls-refs
// (compared with the previous refs first when skip_unchanged), the start
// line printed (once, at the first writer), the writer opened, the header written, the pack fetched into it (an empty
// repository gets the empty pack, with no fetch), and the writer finished only when the pack checked whole. Any failure
// aborts the writer; one that isRetryable says may be cured is tried again from discovery, kBundleAttempts in all, each
// retry printed as one line ("trying GIT_URL again (attempt 2 of 3): CAUSE"). Errors name the step ("discovery: ",
// "ls-refs: ", "fetch: ") before the cause.
Result<StoredBundle> storeBundle(const BundleJob& job, net::Client& client, const OpenBundleWriter& open);

}  // namespace mirror
