#include "mirror/repository/bundle.h"

#include <fmt/format.h>

#include "git/git_error.h"
#include "mirror/transcript.h"

namespace mirror {
namespace {

base::Error inStep(std::string_view step, const base::Error& cause) {
  return base::Error(cause.type(), fmt::format("{}: {}", step, cause.text()), {}, cause);
}

// One try, from discovery to the stored object.
// announced: the start line was printed (by an earlier try).
Result<StoredBundle> attempt(const BundleJob& job, git::UploadPackClient& remote, const OpenBundleWriter& open,
                             bool& announced) {
  auto advertisement = remote.discover();
  if (!advertisement) return std::unexpected(inStep("discovery", advertisement.error()));
  auto refs = remote.listRefs(*advertisement);
  if (!refs) return std::unexpected(inStep("ls-refs", refs.error()));
  if (job.skip_unchanged && job.previous && job.previous->refs == *refs) return StoredBundle{true, 0, *job.previous};

  const BundlePlan plan = planBundle(*refs, job.previous, job.chain_limit, job.key);
  if (!announced) printLine(bundleStartLine(job.remote.url, job.key));
  announced = true;
  ASSIGN_OR_RETURN(std::unique_ptr<BundleWriter> writer, open(job.key));
  const auto fail = [&writer](base::Error error) -> Result<StoredBundle> {
    writer->abort();
    return std::unexpected(std::move(error));
  };
  if (auto wrote = writer->write(git::bundleHeader(*refs, plan.prerequisites)); !wrote) return fail(wrote.error());
  if (refs->refs.empty()) {
    if (auto wrote = writer->write(git::emptyPack(refs->format)); !wrote) return fail(wrote.error());
  } else {
    const git::FetchRequest request{git::distinctObjects(refs->refs), plan.haves, !plan.haves.empty()};
    auto fetched =
        remote.fetch(*advertisement, request, [&writer](std::string_view bytes) { return writer->write(bytes); });
    if (!fetched) return fail(inStep("fetch", fetched.error()));
  }
  ASSIGN_OR_RETURN(const std::uint64_t bytes, writer->finish());
  return StoredBundle{false, bytes, BundleMarker{job.key, *std::move(refs), plan.chain}};
}

}  // namespace

std::string gitUrl(std::string_view origin, std::string_view owner, std::string_view name) {
  return fmt::format("{}/{}/{}.git", origin, owner, name);
}

std::string bundleStartLine(std::string_view git_url, std::string_view key) {
  return fmt::format("bundling {} into {}", git_url, key);
}

Result<StoredBundle> storeBundle(const BundleJob& job, net::Client& client, const OpenBundleWriter& open) {
  git::UploadPackClient remote(client, job.remote);
  bool announced = false;
  for (int tried = 1;; ++tried) {
    auto stored = attempt(job, remote, open, announced);
    if (stored || tried == kBundleAttempts || !git::isRetryable(stored.error())) return stored;
    printLine(fmt::format("trying {} again (attempt {} of {}): {}", job.remote.url, tried + 1, kBundleAttempts,
                          stored.error().text()));
  }
}

}  // namespace mirror
