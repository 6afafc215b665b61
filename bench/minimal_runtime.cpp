// The baseline for bench_runtime.py: the least a Runtime API client can do
// with libcurl (one easy handle, GET "next", POST "null" to the request id's
// "/response", again), none of the runtime client's checks, records or
// error handling. It reads the environment directly so that it shares no code
// with the program. Exits when an exchange fails (the bench closes the
// connection when it is done).
#include <curl/curl.h>

#include <strings.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* buffer) {
  static_cast<std::string*>(buffer)->append(data, size * count);
  return size * count;
}

std::size_t dropBody(char* /*data*/, std::size_t size, std::size_t count, void* /*buffer*/) { return size * count; }

std::size_t keepRequestId(char* data, std::size_t size, std::size_t count, void* id) {
  constexpr std::string_view kName = "lambda-runtime-aws-request-id:";
  std::string_view line(data, size * count);
  if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
    line.remove_prefix(kName.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    static_cast<std::string*>(id)->assign(line);
  }
  return size * count;
}

}  // namespace

int main() {
  const char* api = std::getenv("AWS_LAMBDA_RUNTIME_API");
  if (api == nullptr) return 1;
  const std::string base = std::string("http://") + api + "/2018-06-01/runtime/invocation/";
  const std::string next = base + "next";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  curl_slist* json = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string payload, id, url;
  for (;;) {
    payload.clear();
    id.clear();
    curl_easy_setopt(curl, CURLOPT_URL, next.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &payload);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keepRequestId);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &id);
    if (curl_easy_perform(curl) != CURLE_OK) break;
    url = base + id + "/response";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "null");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, json);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, dropBody);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, dropBody);
    if (curl_easy_perform(curl) != CURLE_OK) break;
  }
  curl_slist_free_all(json);
  curl_easy_cleanup(curl);
  return 0;
}
