#include "mirror/run.h"

#include <string>

#include "base/env.h"
#include "github/client.h"
#include "mirror/repository.h"
#include "mirror/urls_list.h"
#include "storage/s3_client.h"
#include "storage/session.h"

namespace mirror {

Status start() {
  const storage::Credentials credentials = storage::credentialsFromEnv();
  auto session = storage::createSession(credentials, storage::configuredRegionFromEnv());
  if (!session) throw base::Abort(session.error());
  const storage::S3Client s3(*session);

  github::GitHubClient github(base::env::get("GITHUB_API_TOKEN"));
  const std::string bucket = base::env::get("AWS_S3_BUCKET");

  ASSIGN_OR_RETURN(const std::string document, s3.getObject(bucket, "config.json"));
  ASSIGN_OR_RETURN(const UrlsListRequest list, decodeUrlsList(document));
  for (const std::string& url : list.Urls) mirrorRepository(url, github, *session);
  return base::ok();
}

}  // namespace mirror
