/*
 * Implements the S3 object operations over one shared request path. Each public method describes
 * its call as an Operation and hands it to perform(), which validates it, builds the request and
 * lets runAttempts() sign, send and retry it. Results come back through a caller's sink, the
 * response headers, or an accept callback that parses the body inside the attempt, so that a bad
 * document counts as a failed attempt. A multipart upload runs in order: createMultipartUpload()
 * gives the id that uploadPart() and then completeMultipartUpload() or abortMultipartUpload()
 * take. An Operation holds views and pointers, so what they refer to must live until perform()
 * returns.
 */
#include "storage/s3_client.h"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/digest.h"
#include "storage/attempts.h"
#include "storage/aws_error.h"
#include "storage/signer.h"

namespace storage {
namespace {

// Collects a whole object body for getObject(bucket, key).
class StringSink final : public net::ResponseSink {
 public:
  // Nothing is cleared here: perform() marks a failure after delivery to the caller's sink as
  // Retry::Never, so a second answer is not meant to follow bytes already collected.
  Result<Read> begin(const net::Response&) override { return Read::Body; }
  Status write(std::string_view chunk) override {
    bytes_.append(chunk);
    return base::ok();
  }
  std::string bytes_;
};

// Keeps the first `cap` bytes of a body and drops the rest, so a server
// that ignores the Range still costs no memory.
class PrefixSink final : public net::ResponseSink {
 public:
  explicit PrefixSink(std::size_t cap) : cap_(cap) {}
  Result<Read> begin(const net::Response&) override {
    bytes_.clear();
    return Read::Body;
  }
  Status write(std::string_view chunk) override {
    // Takes only what still fits: with a cap of 10 and 8 bytes held, a chunk of 5 adds 2. Once
    // full, the length is 0 and further chunks are accepted but dropped, so the transfer ends as a
    // success and not as a sink failure.
    bytes_.append(chunk.substr(0, cap_ - std::min(cap_, bytes_.size())));
    return base::ok();
  }
  std::size_t cap_;
  std::string bytes_;
};

// Each input character is looked at once, so the "&" of an entity just written is not escaped
// again. An ETag usually carries its own quotes: "abc" with them becomes &quot;abc&quot;.
std::string xmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Parts are written in the order given, without sorting or checking. S3 wants them in ascending
// part number, so the caller must pass them that way.
std::string completeDocument(std::span<const CompletedPart> parts) {
  std::string xml = R"(<CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)";
  for (const CompletedPart& part : parts) {
    xml += "<Part>";
    if (part.checksum) {
      const std::string element = checksumElement(part.checksum->algorithm);
      // The base64 text goes in unescaped, as its alphabet has no character that is special in
      // XML.
      xml += fmt::format("<{0}>{1}</{0}>", element, part.checksum->base64());
    }
    xml += fmt::format("<ETag>{}</ETag><PartNumber>{}</PartNumber></Part>", xmlEscaped(part.etag), part.part_number);
  }
  xml += "</CompleteMultipartUpload>";
  return xml;
}

// An answer that names the checksum of what S3 stored must name ours; one
// that names none (S3 implementations that keep no checksums) is taken.
Status checkReturnedChecksum(std::string_view operation, ChecksumAlgorithm algorithm, std::string_view returned,
                             std::string_view computed) {
  // The two values are compared as text, so both must use the same encoding. The callers run this
  // after perform() has returned, so a mismatch is reported and not retried.
  if (returned.empty() || returned == computed) return base::ok();
  return std::unexpected(checksumMismatchError(operation, checksumName(algorithm), returned, computed));
}

// Parses a result document. Its root element is not checked (S3 names it
// "...Result", some S3 implementations "...Response"); the fields are read
// from its children. Errors are "SerializationError" like any answer that
// cannot be decoded.
Result<pugi::xml_document> resultDocument(std::string_view body) {
  auto document = pugi::xml_document();
  // load_buffer() parses a copy, so the document stays valid after body is gone. An empty body is
  // a failure too, because pugixml reports a document without a root element as an error.
  const auto parsed = document.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed)
    return std::unexpected(serializationError("failed to decode REST XML response",
                                              xmlError(fmt::format("XML syntax error: {}", parsed.description()))));
  return document;
}

// Metadata names become header names and values header values: nothing may
// slip a line break or a separator in, and S3's size limit is checked here
// rather than answered with a 400 after the body was sent.
Status checkMetadata(const std::vector<std::pair<std::string, std::string>>& metadata) {
  const auto invalid = [](std::string_view name, std::string_view reason) {
    return std::unexpected(clientError("InvalidMetadata", fmt::format("metadata \"{}\": {}", name, reason)));
  };
  // Counts the bytes of names and values without the "x-amz-meta-" prefix: the name "owner" with
  // the value "ops" adds 8.
  std::size_t total = 0;
  for (const auto& [name, value] : metadata) {
    const bool name_ok = !name.empty() && name.size() <= kMaxMetadataName && std::ranges::all_of(name, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!name_ok) return invalid(name, "name must be lower-case letters, digits and \"-\"");
    // The range from blank to "~" shuts out CR, LF, tab and DEL. Bytes of 0x80 and above fail as
    // well, whether char is signed (below blank) or unsigned (above "~").
    if (!std::ranges::all_of(value, [](char c) { return c >= ' ' && c <= '~'; }))
      return invalid(name, "value must be printable ASCII");
    total += name.size() + value.size();
  }
  // The limit applies to the sum, so no single entry is at fault and the first one is named.
  // front() is valid here, since a total above the limit needs at least one entry.
  if (total > kMaxMetadataBytes)
    return invalid(metadata.front().first, fmt::format("more than {} bytes of metadata", kMaxMetadataBytes));
  return base::ok();
}

}  // namespace

// One operation's request as the steps need it.
struct S3Client::Operation {
  // Also names the input in validation errors, as "GetObjectInput".
  std::string_view name;  // "GetObject"
  net::Method method;
  std::string_view bucket;
  std::string_view key;
  // Goes into the URL as it stands, so whoever fills it must have encoded the values.
  std::string query;                // encoded, without "?"
  // Used only for the check that an id was given; the id that is sent is the one encoded into
  // query.
  std::string_view upload_id = {};  // validated when `needs_upload_id`
  bool needs_upload_id = false;
  const Payload* payload = nullptr;                               // null: no body
  std::string_view content_type = {};                             // "" sends none
  const ObjectFields* fields = nullptr;                           // content type and metadata of the object stored
  // Set after the other headers in perform(), so an entry here replaces one of the same name.
  std::vector<std::pair<std::string, std::string>> headers = {};  // further headers, signed
  bool bucket_level = false;                                      // no key (ListObjectsV2)
  std::size_t result_cap = 0;  // bytes of a 2xx body kept when no sink is given; 0 drops it
  // Checks a 2xx answer and takes its results; an error here is a failed
  // attempt like any other (and may be retried).
  std::function<Status(const net::Response& response, std::string_view body)> accept = {};
};

Payload bytesPayload(std::string bytes) {
  // The digests must be taken before bytes is moved into the body below. They describe exactly
  // these bytes, and perform() sends and signs them without computing them again.
  const base::WindowDigests digests = base::windowDigests(bytes);
  Payload payload;
  payload.sha256_hex = digests.sha256_hex;
  payload.content_md5_base64 = digests.md5_base64;
  payload.body = net::stringBody(std::move(bytes));
  return payload;
}

// The endpoint is resolved once, here. A failure to resolve it does not surface in the
// constructor: it stays in endpoint_.error, and perform() returns it before anything is sent.
S3Client::S3Client(const Session& session, net::Client& client, std::string_view extra_user_agent)
    : session_(session),
      endpoint_(resolveEndpoint(session.region(), session.settings().us_east_1)),
      user_agent_(session.userAgent()),
      client_(&client) {
  if (!extra_user_agent.empty()) {
    user_agent_ += ' ';
    user_agent_ += extra_user_agent;
  }
}

// Runs one operation from validation to its final answer. With a sink, a 2xx body goes to the
// caller; without one, up to result_cap bytes are kept for accept and for the returned response.
// The steps are ordered so that everything that can fail without the network fails first.
Result<net::Response> S3Client::perform(const Operation& operation, net::ResponseSink* sink) const {
  // 1. Validation: nothing is sent and nothing retried on a failure here.
  if (session_.region().empty() && endpoint_.signing_region.empty()) return std::unexpected(missingRegionError());
  const std::string context = fmt::format("{}Input", operation.name);
  // Faults are collected before returning, so one error can name an empty bucket, key and upload
  // id together.
  std::vector<ParamFault> faults;
  if (operation.bucket.empty()) faults.push_back({ParamFault::Kind::MinLength, context, "Bucket", 1});
  // An operation on the bucket itself has no key, so an empty one is a fault only for object
  // operations.
  if (operation.key.empty() && !operation.bucket_level)
    faults.push_back({ParamFault::Kind::MinLength, context, "Key", 1});
  if (operation.needs_upload_id && operation.upload_id.empty())
    faults.push_back({ParamFault::Kind::Required, context, "UploadId", 1});
  if (!faults.empty()) return std::unexpected(validationError(faults));
  if (operation.fields != nullptr) RETURN_IF_ERROR(checkMetadata(operation.fields->metadata));
  // Checked after the parameters, so a wrong argument is reported ahead of an endpoint that could
  // not be resolved.
  if (endpoint_.error) return std::unexpected(*endpoint_.error);
  ASSIGN_OR_RETURN(const Addressed addressed,
                   addressRequest(endpoint_, operation.bucket, operation.key, session_.settings().use_arn_region));

  // 2. The request, the same for every attempt but for the signature.
  std::string url_text = fmt::format("https://{}{}", addressed.host, addressed.path);
  if (!operation.query.empty()) url_text += "?" + operation.query;
  ASSIGN_OR_RETURN(net::Url url, net::Url::parse(url_text));
  net::Request request;
  request.method = operation.method;
  request.url = std::move(url);
  request.headers.set("User-Agent", user_agent_);
  // The signature covers a payload hash even when there is no body, hence the hash of empty input
  // as the default.
  std::string_view payload_sha256 = kEmptyPayloadSha256;
  if (const Payload* payload = operation.payload) {
    // A payload without a body is sent as an empty one, with a Content-Length of 0. Its sha256_hex
    // is still signed as given, so it must be the hash of the bytes really sent.
    request.body = payload->body ? payload->body : net::stringBody("");
    payload_sha256 = payload->sha256_hex;
    request.headers.set("Content-Length", std::to_string(request.body->size()));
    if (!payload->content_md5_base64.empty()) request.headers.set("Content-MD5", payload->content_md5_base64);
    if (payload->expect_continue) request.headers.set("Expect", "100-Continue");
    if (payload->checksum) {
      request.headers.set(checksumHeader(payload->checksum->algorithm), payload->checksum->base64());
      request.headers.set("x-amz-sdk-checksum-algorithm", std::string(checksumName(payload->checksum->algorithm)));
    }
  }
  if (!operation.content_type.empty()) request.headers.set("Content-Type", operation.content_type);
  if (const ObjectFields* fields = operation.fields) {
    // Comes after the operation's own content type and replaces it when the object fields name
    // one.
    if (!fields->content_type.empty()) request.headers.set("Content-Type", fields->content_type);
    for (const auto& [name, value] : fields->metadata) request.headers.set("x-amz-meta-" + name, value);
    // An empty field means not set: its header is left out rather than sent with an empty value.
    const auto set = [&request](std::string_view name, const std::string& value) {
      if (!value.empty()) request.headers.set(std::string(name), value);
    };
    set("x-amz-storage-class", fields->storage_class);
    set("x-amz-server-side-encryption", fields->server_side_encryption);
    set("x-amz-server-side-encryption-aws-kms-key-id", fields->kms_key_id);
    if (fields->bucket_key) request.headers.set("x-amz-server-side-encryption-bucket-key-enabled", "true");
    set("x-amz-tagging", fields->tagging);
    set("x-amz-object-lock-mode", fields->lock_mode);
    set("x-amz-object-lock-retain-until-date", fields->lock_retain_until);
    // Of the operations here, only CreateMultipartUpload is a POST with fields, so these two
    // headers announce the algorithm for the parts to come. A PutObject takes the same fields but
    // sends its checksum with the payload above.
    if (fields->checksum && operation.method == net::Method::Post) {
      request.headers.set("x-amz-checksum-algorithm", std::string(checksumName(*fields->checksum)));
      request.headers.set("x-amz-checksum-type", std::string(multipartChecksumType(*fields->checksum)));
    }
  }
  for (const auto& [name, value] : operation.headers) request.headers.set(name, value);

  // 3. to 6. Signed with one clock reading per attempt, sent, the answer
  // judged, retried by the policy.
  const auto sign = [&](net::Request& attempt_request, std::chrono::sys_seconds at) {
    // The region comes from the addressed bucket and may differ from the session's. Credentials
    // are asked for at each attempt, not once for the whole operation.
    return signRequest(attempt_request, session_.credentials(), addressed.signing_region, at, payload_sha256);
  };
  // Filled only by an attempt that passed every check, so an answer that accept turned down is not
  // returned.
  std::optional<net::Response> answer;
  const auto send = [&](const net::Request& signed_request) -> AttemptStatus {
    // Each attempt has its own sink in front of the caller's. It keeps the bodies of error answers
    // for s3ServiceError(), so that they can be read for a code.
    AnswerSink attempt(sink, operation.result_cap, "S3ClientError");
    auto response = client_->send(signed_request, &attempt);
    // An error answer still held by the sink after a failed send says more than the transport
    // failure, so it takes its place and is judged by status.
    if (!response && attempt.cutErrorAnswer() != nullptr) response = *attempt.cutErrorAnswer();
    if (!response) {
      // The caller's sink failed, or the body broke off after the caller saw
      // the head: the caller's own business, returned as it is.
      if (attempt.delivered()) return std::unexpected(AttemptFailure{response.error(), Retry::Never});
      return std::unexpected(sendFailure(response.error(), attempt.tooLong()));
    }
    if (!isSuccess(response->status))
      return std::unexpected(
          AttemptFailure{s3ServiceError(*response, attempt.body(), session_.region(), attempt.kept())});
    // Taken only after the status check, as the error path above still reads the body from the
    // sink. accept gets a view of the body now held by the response.
    response->body = attempt.takeBody();
    if (operation.accept)
      if (Status accepted = operation.accept(*response, response->body); !accepted)
        return std::unexpected(AttemptFailure{std::move(accepted).error()});
    answer = std::move(*response);
    return {};
  };
  RETURN_IF_ERROR(runAttempts(session_, request, sign, send));
  // Relies on runAttempts() reporting success only after send() did, since that is where answer is
  // set.
  return std::move(*answer);
}

// Holds the whole object in memory, without a limit on its size; the overload with a sink passes
// the bytes on as they arrive.
Result<std::string> S3Client::getObject(std::string_view bucket, std::string_view key) const {
  StringSink sink;
  RETURN_IF_ERROR(getObject(bucket, key, sink));
  return std::move(sink.bytes_);
}

Status S3Client::getObject(std::string_view bucket, std::string_view key, net::ResponseSink& sink) const {
  const Operation operation{.name = "GetObject", .method = net::Method::Get, .bucket = bucket, .key = key, .query = {}};
  RETURN_IF_ERROR(perform(operation, &sink));
  return base::ok();
}

Result<std::string> S3Client::getObjectStart(std::string_view bucket, std::string_view key, std::size_t length) const {
  // The cap holds even when the server answers with the whole object: the result is at most length
  // bytes, though it may be shorter.
  PrefixSink sink(length);
  // The end of a Range is inclusive, so a length of 100 asks for bytes=0-99. A length of 0 would
  // make length - 1 wrap around, so it asks for one byte, which the sink with its cap of 0 then
  // drops.
  const Operation operation{.name = "GetObject",
                            .method = net::Method::Get,
                            .bucket = bucket,
                            .key = key,
                            .query = {},
                            .headers = {{"Range", fmt::format("bytes=0-{}", length == 0 ? 0 : length - 1)}}};
  RETURN_IF_ERROR(perform(operation, &sink));
  return std::move(sink.bytes_);
}

Result<PutObjectOutput> S3Client::putObject(std::string_view bucket, std::string_view key, const Payload& payload,
                                            const ObjectFields& fields) const {
  const Operation operation{.name = "PutObject",
                            .method = net::Method::Put,
                            .bucket = bucket,
                            .key = key,
                            .query = {},
                            .payload = &payload,
                            .fields = &fields};
  ASSIGN_OR_RETURN(const net::Response response, perform(operation, nullptr));
  // The comparison happens once the object is stored. A mismatch therefore returns an error
  // although S3 has already taken the upload, and nothing here deletes the object.
  if (const auto& sent = payload.checksum)
    RETURN_IF_ERROR(checkReturnedChecksum("PutObject", sent->algorithm,
                                          response.headers.get(checksumHeader(sent->algorithm)), sent->base64()));
  PutObjectOutput output;
  output.etag = response.headers.get("ETag");
  output.version_id = response.headers.get("x-amz-version-id");
  output.location = response.url.toString();
  return output;
}

Result<std::string> S3Client::createMultipartUpload(std::string_view bucket, std::string_view key,
                                                    const ObjectFields& fields) const {
  // Written by the accept callback through a reference and read only after perform() succeeded.
  std::string upload_id;
  const Operation operation{
      .name = "CreateMultipartUpload",
      .method = net::Method::Post,
      .bucket = bucket,
      .key = key,
      .query = "uploads",
      .fields = &fields,
      .result_cap = kMaxResultBody,
      .accept = [&upload_id](const net::Response&, std::string_view body) -> Status {
        ASSIGN_OR_RETURN(const pugi::xml_document document, resultDocument(body));
        upload_id = document.document_element().child("UploadId").text().get();
        // A missing element and an empty one both read as "", so this one check covers either.
        // Without it the caller would get an id that fails the validation of each later step.
        if (upload_id.empty())
          return std::unexpected(serializationError("failed to decode REST XML response", xmlError("no UploadId")));
        return base::ok();
      }};
  RETURN_IF_ERROR(perform(operation, nullptr));
  return upload_id;
}

Result<std::string> S3Client::uploadPart(std::string_view bucket, std::string_view key, std::string_view upload_id,
                                         int part_number, const Payload& payload) const {
  // The id is opaque text and may hold characters with a meaning in a query, so it is encoded:
  // part 3 of upload a/b is sent as partNumber=3&uploadId=a%2Fb.
  const Operation operation{
      .name = "UploadPart",
      .method = net::Method::Put,
      .bucket = bucket,
      .key = key,
      .query = fmt::format("partNumber={}&uploadId={}", part_number, uriEncode(upload_id, Slash::Encode)),
      .upload_id = upload_id,
      .needs_upload_id = true,
      .payload = &payload};
  ASSIGN_OR_RETURN(const net::Response response, perform(operation, nullptr));
  if (const auto& sent = payload.checksum)
    RETURN_IF_ERROR(checkReturnedChecksum("UploadPart", sent->algorithm,
                                          response.headers.get(checksumHeader(sent->algorithm)), sent->base64()));
  // The caller must keep this value with its part number, as completeMultipartUpload() sends both
  // back to S3 for each part.
  return response.headers.get("ETag");
}

Result<CompleteMultipartUploadOutput> S3Client::completeMultipartUpload(
    std::string_view bucket, std::string_view key, std::string_view upload_id, std::span<const CompletedPart> parts,
    const std::optional<ObjectChecksum>& checksum) const {
  // The operation below points to this payload, so it has to stay alive for all attempts.
  const Payload payload = bytesPayload(completeDocument(parts));
  CompleteMultipartUploadOutput output;
  std::string returned_checksum;
  std::vector<std::pair<std::string, std::string>> headers;
  if (checksum) {
    const std::string_view type = multipartChecksumType(checksum->algorithm);
    headers.emplace_back("x-amz-checksum-type", std::string(type));
    // Only a checksum over the whole object can be stated in the header of its algorithm. For
    // another type only the type is sent, and the value serves just for the comparison at the end.
    if (type == "FULL_OBJECT") headers.emplace_back(checksumHeader(checksum->algorithm), checksum->base64);
  }
  // Empty when no checksum was given; the callback then leaves returned_checksum alone.
  const std::string checksum_element = checksum ? checksumElement(checksum->algorithm) : "";
  const std::string& region = session_.region();
  const Operation operation{.name = "CompleteMultipartUpload",
                            .method = net::Method::Post,
                            .bucket = bucket,
                            .key = key,
                            .query = "uploadId=" + uriEncode(upload_id, Slash::Encode),
                            .upload_id = upload_id,
                            .needs_upload_id = true,
                            .payload = &payload,
                            // Named, or a POST body would go out as a form, which servers may parse away.
                            .content_type = "application/xml",
                            .headers = std::move(headers),
                            .result_cap = kMaxResultBody,
                            .accept = [&output, &region, &returned_checksum, &checksum_element](
                                          const net::Response& response, std::string_view body) -> Status {
                              // S3 may fail the completion after its 200 head (the body then holds
                              // an <Error> document), or end with nothing; both are retried.
                              const std::string_view content = base::trimBlanks(body);
                              pugi::xml_document document;
                              // An empty body is kept away from the parser, which would report it
                              // as a syntax error. The document then has no root, and the case is
                              // handled with the error documents below.
                              if (!content.empty()) {
                                ASSIGN_OR_RETURN(document, resultDocument(content));
                              }
                              const pugi::xml_node root = document.document_element();
                              if (content.empty() || std::string_view(root.name()) == "Error") {
                                const base::Error answer = s3ServiceError(response, content, region);
                                // The fault is copied so that its status can be changed. The head
                                // said 200, and isRetryable() does not retry on that status, so
                                // the new one makes the attempt count as a server failure.
                                AwsFault fault = *awsFault(answer);
                                if (content.empty()) {
                                  // Status 500 is retried in the ordinary delay class: the first
                                  // retry waits 30 to 60 ms.
                                  fault.status = 500;
                                  fault.code = "SerializationError";
                                  fault.message = "empty response payload";
                                } else {
                                  // The code and message of the error document stay, but 503 puts
                                  // the failure in the throttle class, where the first retry waits
                                  // 500 to 1000 ms, plus Retry-After if the answer had one.
                                  fault.status = 503;
                                }
                                return std::unexpected(awsError(std::move(fault)));
                              }
                              // Reached only for a document that reports success, so a failed
                              // attempt leaves nothing in output. A child that is missing reads as
                              // "".
                              output.location = root.child("Location").text().get();
                              output.etag = root.child("ETag").text().get();
                              output.version_id = response.headers.get("x-amz-version-id");
                              if (!checksum_element.empty())
                                returned_checksum = root.child(checksum_element.c_str()).text().get();
                              return base::ok();
                            }};
  RETURN_IF_ERROR(perform(operation, nullptr));
  // An answer that named no checksum leaves returned_checksum empty, which passes. Otherwise the
  // text must match exactly, so checksum->base64 has to be in the form S3 returns for its type.
  if (checksum)
    RETURN_IF_ERROR(
        checkReturnedChecksum("CompleteMultipartUpload", checksum->algorithm, returned_checksum, checksum->base64));
  return output;
}

Status S3Client::abortMultipartUpload(std::string_view bucket, std::string_view key, std::string_view upload_id) const {
  // With neither sink nor result_cap the body of a 2xx answer is dropped; success rests on the
  // status alone.
  const Operation operation{.name = "AbortMultipartUpload",
                            .method = net::Method::Delete,
                            .bucket = bucket,
                            .key = key,
                            .query = "uploadId=" + uriEncode(upload_id, Slash::Encode),
                            .upload_id = upload_id,
                            .needs_upload_id = true};
  RETURN_IF_ERROR(perform(operation, nullptr));
  return base::ok();
}

Result<std::vector<ListedObject>> S3Client::listObjects(std::string_view bucket, std::string_view prefix) const {
  std::vector<ListedObject> objects;
  std::string continuation;
  // Each turn fetches one page, with its own round of attempts, and continues from the token of
  // the page before. Any page that finally fails ends the listing with its error, and the keys
  // gathered so far are not returned.
  for (int page = 0; page < kMaxListPages; ++page) {
    std::string query = "list-type=2&prefix=" + uriEncode(prefix, Slash::Encode);
    // The token goes in front, which keeps the parameters in alphabetical order, as in the
    // canonical query of SigV4: continuation-token, list-type, prefix.
    if (!continuation.empty()) query = "continuation-token=" + uriEncode(continuation, Slash::Encode) + "&" + query;
    std::vector<ListedObject> listed;  // this page's, filled anew by each attempt's answer
    std::string next;
    const Operation operation{.name = "ListObjectsV2",
                              .method = net::Method::Get,
                              .bucket = bucket,
                              .key = {},
                              .query = std::move(query),
                              .bucket_level = true,
                              .result_cap = kMaxListBody,
                              .accept = [&listed, &next](const net::Response&, std::string_view body) -> Status {
                                // An earlier attempt may have filled the list before its answer
                                // was turned down, for example for a missing token. Without
                                // clearing, the retry would add the same keys a second time.
                                listed.clear();
                                next.clear();
                                ASSIGN_OR_RETURN(const pugi::xml_document document, resultDocument(body));
                                const pugi::xml_node root = document.document_element();
                                for (const pugi::xml_node item : root.children("Contents")) {
                                  ListedObject object;
                                  object.key = item.child("Key").text().get();
                                  // A missing or unreadable size reads as 0.
                                  object.size = item.child("Size").text().as_ullong();
                                  if (!object.key.empty()) listed.push_back(std::move(object));
                                }
                                if (std::string_view(root.child("IsTruncated").text().get()) == "true") {
                                  next = root.child("NextContinuationToken").text().get();
                                  // A truncated page without a token must be an error: an empty
                                  // next means the last page further down, and a partial listing
                                  // would pass for a complete one.
                                  if (next.empty())
                                    return std::unexpected(serializationError("failed to decode REST XML response",
                                                                              xmlError("no NextContinuationToken")));
                                }
                                return base::ok();
                              }};
    RETURN_IF_ERROR(perform(operation, nullptr));
    // Joined only after the page succeeded, so objects holds whole pages in the order S3 sent
    // them.
    std::move(listed.begin(), listed.end(), std::back_inserter(objects));
    if (next.empty()) return objects;
    continuation = std::move(next);
  }
  // Reached when even the last page allowed had a successor. A listing that ends exactly on that
  // page has already returned above.
  return std::unexpected(clientError(
      "ListingTooLong", fmt::format("more than {} pages of keys under {}", kMaxListPages, net::quoted(prefix))));
}

// S3 also answers with success when the key does not exist, so an ok result does not show that
// there was an object to delete.
Status S3Client::deleteObject(std::string_view bucket, std::string_view key) const {
  const Operation operation{
      .name = "DeleteObject", .method = net::Method::Delete, .bucket = bucket, .key = key, .query = {}};
  RETURN_IF_ERROR(perform(operation, nullptr));
  return base::ok();
}

}  // namespace storage
