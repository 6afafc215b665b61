#include "mirror/run/urls_list.h"

#include "base/json_bind.h"

namespace mirror {

Result<UrlsListRequest> decodeUrlsList(std::string_view document) {
  UrlsListRequest request;
  const auto target = base::json::Struct("UrlsListRequest", "main.UrlsListRequest").texts("urls", request.Urls);
  RETURN_IF_ERROR(base::json::decode(document, target));
  return request;
}

}  // namespace mirror
