/*
 * Holds the client side of upload-pack: building requests, sending them and reading the answers.
 * discover comes first, because the Advertisement it returns sets the object format that listRefs
 * and fetch work with. Discovery and ls-refs answers are read whole under a size limit and then
 * parsed. A fetch answer is streamed instead: FetchBody feeds FetchAnswer, whose reader cuts
 * packets for a state machine that passes pack data through the checker to the sink. The sink
 * therefore receives bytes before the pack is known to be whole, and only a successful finish
 * confirms it.
 */
#include "git/upload_pack.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/digest.h"
#include "git/git_error.h"
#include "net/bounded_body.h"
#include "net/url.h"

namespace git {
namespace {

constexpr std::string_view kRequestType = "application/x-git-upload-pack-request";
constexpr std::string_view kResultType = "application/x-git-upload-pack-result";
constexpr std::string_view kAdvertisementType = "application/x-git-upload-pack-advertisement";
// ERR lines and band-3 texts are shown in failure lines: keep them short.
constexpr std::size_t kMaxRemoteText = 1024;

// Cuts the text to kMaxRemoteText bytes and turns control characters, tabs and inner line feeds
// included, into '?', so that a server's text stays on one line of a failure message. Bytes from
// 0x80 up pass unchanged.
std::string remoteText(std::string_view text) {
  text = chompLine(text);
  std::string shown;
  for (const char c : text.substr(0, kMaxRemoteText))
    shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  return shown;
}

bool isErrLine(std::string_view payload) { return payload.starts_with("ERR "); }

// The payload must have passed isErrLine: the four bytes dropped are "ERR ".
base::Error errLine(std::string_view payload) {
  return remoteError("the server answered ERR: " + remoteText(payload.substr(4)));
}

// Streams a fetch answer into a FetchAnswer.
class FetchBody final : public net::ResponseSink {
 public:
  explicit FetchBody(FetchAnswer& answer) : answer_(&answer) {}
  // Any status but 200 fails here, so an error page's body is not parsed as packets.
  Result<Read> begin(const net::Response& head) override {
    if (head.status != 200) return std::unexpected(net::unexpectedStatusError(head));
    return Read::Body;
  }
  Status write(std::string_view chunk) override { return answer_->feed(chunk); }

 private:
  // Not owned; fetch keeps the answer alive on its stack for the whole transfer.
  FetchAnswer* answer_;
};

// Repeats the server's object format in a command, as "0017object-format=sha1\n" for SHA-1 (19 + 4
// = 23, hex 17). A server that advertised none gets no such line.
std::string capabilityLines(const Advertisement& advertisement) {
  return advertisement.format_advertised ? pktLine(fmt::format("object-format={}\n", formatName(advertisement.format)))
                                         : std::string();
}

}  // namespace

// Matches a bare key or one with a value: "fetch" finds "fetch" and "fetch=shallow" but not
// "fetcher". The size test keeps the index inside the line.
bool Advertisement::has(std::string_view key) const {
  return std::any_of(capabilities.begin(), capabilities.end(), [key](const std::string& line) {
    return line == key || (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=');
  });
}

Result<Advertisement> parseAdvertisement(std::string_view body) {
  // Flushes keep their place in the list because the checks below depend on where they stand.
  std::vector<std::optional<std::string>> packets;  // nullopt: a flush
  PktReader reader;
  bool other = false;
  auto fed = reader.feed(body, [&](const Pkt& pkt) -> Status {
    if (pkt.kind == PktKind::Flush)
      packets.emplace_back();
    else if (pkt.kind == PktKind::Data)
      packets.emplace_back(std::string(chompLine(pkt.payload)));
    else
      other = true;
    return {};
  });
  if (!fed) return std::unexpected(fed.error());
  if (reader.midPacket() || other) return std::unexpected(protocolError("malformed discovery answer"));
  std::size_t at = 0;
  // With the preamble, packet 0 is the service line and packet 1 must be a flush, so the version
  // is looked for at 2; without it, at 0.
  if (!packets.empty() && packets[0] && packets[0]->starts_with("# service=")) {
    if (*packets[0] != "# service=git-upload-pack" || packets.size() < 2 || packets[1])
      return std::unexpected(protocolError("malformed discovery preamble"));
    at = 2;
  }
  if (at < packets.size() && packets[at] && isErrLine(*packets[at])) return std::unexpected(errLine(*packets[at]));
  // A flush in this place is nullopt, which compares unequal to the text and is refused as well.
  if (at >= packets.size() || packets[at] != "version 2")
    return std::unexpected(protocolError("the server does not speak git protocol version 2"));
  Advertisement advertisement;
  // Starts after the version line and stops at a flush or at the end of the list.
  for (++at; at < packets.size() && packets[at]; ++at) advertisement.capabilities.push_back(*packets[at]);
  // The flush must be the last packet. For "version 2", "ls-refs", "fetch" and a flush, at is 3
  // and the size 4. With no flush at all at equals the size, and with packets behind it at + 1 is
  // too small; both fail.
  if (at + 1 != packets.size()) return std::unexpected(protocolError("discovery answer not ended by one flush"));
  for (const std::string& line : advertisement.capabilities) {
    // With no object-format line the format stays at its SHA-1 default and format_advertised stays
    // false.
    if (!line.starts_with("object-format=")) continue;
    const std::string_view name = std::string_view(line).substr(14);
    if (name == "sha256")
      advertisement.format = ObjectFormat::Sha256;
    else if (name != "sha1")
      return std::unexpected(protocolError("unsupported object format " + net::quoted(name)));
    advertisement.format_advertised = true;
  }
  if (!advertisement.has("ls-refs") || !advertisement.has("fetch"))
    return std::unexpected(protocolError("the server offers no ls-refs or fetch command"));
  return advertisement;
}

Result<RefList> parseRefs(std::string_view body, ObjectFormat format) {
  RefList list;
  list.format = format;
  bool ended = false;
  PktReader reader;
  auto fed = reader.feed(body, [&](const Pkt& pkt) -> Status {
    // Tested before the kind, so even a second flush is an error.
    if (ended) return std::unexpected(protocolError("bytes after the end of the ls-refs answer"));
    if (pkt.kind == PktKind::Flush) {
      ended = true;
      return {};
    }
    if (pkt.kind != PktKind::Data) return std::unexpected(protocolError("unexpected packet in the ls-refs answer"));
    if (isErrLine(pkt.payload)) return std::unexpected(errLine(pkt.payload));
    const std::string_view line = chompLine(pkt.payload);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::unexpected(protocolError("malformed ls-refs line"));
    const std::string_view oid = line.substr(0, blank);
    std::string_view rest = line.substr(blank + 1);
    // Attributes after the name, such as "symref-target:..." or "peeled:...", are cut off here.
    // Without a second blank, find gives npos and the whole rest is the name.
    const std::string_view name = rest.substr(0, rest.find(' '));
    // Has to come before the object name check, which "unborn" would fail. head then stays unset.
    if (oid == "unborn") return {};  // HEAD of an empty repository
    if (!isObjectName(oid, format))
      return std::unexpected(protocolError("malformed object name in ls-refs line " + net::quoted(line)));
    if (name == "HEAD") {
      list.head = std::string(oid);
      return {};
    }
    // Refs outside the two prefixes are dropped before the name check, so an odd name among them
    // does not fail the listing.
    if (!name.starts_with("refs/heads/") && !name.starts_with("refs/tags/")) return {};
    if (!isSafeRefName(name)) return std::unexpected(protocolError("refused ref name " + net::quoted(name)));
    list.refs.push_back(Ref{std::string(oid), std::string(name)});
    return {};
  });
  if (!fed) return std::unexpected(fed.error());
  if (!ended || reader.midPacket()) return std::unexpected(protocolError("the ls-refs answer ends before its flush"));
  // Sorting puts equal names next to each other, so the loop below finds duplicates by comparing
  // neighbours. It starts at 1 and so does nothing for an empty list.
  std::sort(list.refs.begin(), list.refs.end(), [](const Ref& a, const Ref& b) { return a.name < b.name; });
  for (std::size_t i = 1; i < list.refs.size(); ++i)
    if (list.refs[i].name == list.refs[i - 1].name)
      return std::unexpected(protocolError("ref listed twice: " + net::quoted(list.refs[i].name)));
  return list;
}

// The order is fixed by the protocol: command, capabilities, delimiter, arguments, flush. The
// prefixes ask the server to narrow its answer, but parseRefs filters the refs again itself.
std::string lsRefsRequest(const Advertisement& advertisement) {
  std::string body = pktLine("command=ls-refs\n") + capabilityLines(advertisement) + std::string(kDelimPkt);
  for (const std::string_view argument :
       {"symrefs\n", "peel\n", "ref-prefix HEAD\n", "ref-prefix refs/heads/\n", "ref-prefix refs/tags/\n"})
    body += pktLine(argument);
  return body + std::string(kFlushPkt);
}

// Same layout as lsRefsRequest. Each SHA-1 want is a packet "0032want OID\n" (5 + 40 + 1 + 4 = 50,
// hex 32).
std::string fetchRequest(const Advertisement& advertisement, const FetchRequest& request) {
  std::string body = pktLine("command=fetch\n") + capabilityLines(advertisement) + std::string(kDelimPkt);
  if (request.thin_pack) body += pktLine("thin-pack\n");
  body += pktLine("no-progress\n") + pktLine("ofs-delta\n");
  for (const std::string& oid : request.wants) body += pktLine("want " + oid + "\n");
  for (const std::string& oid : request.haves) body += pktLine("have " + oid + "\n");
  // "done" ends the negotiation, so the server sends the pack in this answer rather than waiting
  // for another round of haves.
  return body + pktLine("done\n") + std::string(kFlushPkt);
}

FetchAnswer::FetchAnswer(ObjectFormat format, PackSink sink) : checker_(format), sink_(std::move(sink)) {}

// Moves the state on by one packet. Cases that accept the packet return; a break from either
// switch leads to the "unexpected packet" error at the end.
Status FetchAnswer::onPacket(const Pkt& pkt) {
  any_packet_ = true;
  // Checked in every state. It cannot be mistaken for pack data, whose first byte is a band number
  // and not 'E'.
  if (pkt.kind == PktKind::Data && isErrLine(pkt.payload)) return std::unexpected(errLine(pkt.payload));
  switch (state_) {
    case State::Sections:
      if (pkt.kind != PktKind::Data) break;
      if (chompLine(pkt.payload) == "packfile")
        state_ = State::Pack;
      else
        state_ = State::SkipSection;  // acknowledgments, shallow-info, ...: not asked for, not used
      return {};
    case State::SkipSection:
      // The delimiter closes the skipped section and the next packet is read as a header again. A
      // flush would end the answer without a packfile section, so it is an error.
      if (pkt.kind == PktKind::Delim) state_ = State::Sections;
      if (pkt.kind == PktKind::Flush) break;
      return {};
    case State::Pack:
      if (pkt.kind == PktKind::Flush) {
        state_ = State::Done;
        return {};
      }
      // The empty test protects the read of payload[0] below: "0004" is a data packet with no band
      // byte.
      if (pkt.kind != PktKind::Data || pkt.payload.empty()) break;
      switch (pkt.payload[0]) {
        // The band is the byte value 1, not the digit '1'. The checker sees the data first, so a
        // piece it rejects never reaches the sink.
        case 1: {
          const std::string_view data = pkt.payload.substr(1);
          if (auto checked = checker_.update(data); !checked) return checked;
          return sink_(data);
        }
        case 2: return {};
        case 3: return std::unexpected(remoteError("the server reported: " + remoteText(pkt.payload.substr(1))));
        default: break;
      }
      break;
    case State::Done: return std::unexpected(protocolError("bytes after the end of the fetch answer"));
  }
  return std::unexpected(protocolError("unexpected packet in the fetch answer"));
}

Status FetchAnswer::feed(std::string_view bytes) {
  return reader_.feed(bytes, [this](const Pkt& pkt) { return onPacket(pkt); });
}

// Tests from the outside in: whether anything came, whether the final flush came, and only then
// whether the pack's trailer matches. A partial first packet counts as an early end, not as an
// empty answer.
Result<PackSummary> FetchAnswer::finish() {
  if (!any_packet_ && !reader_.midPacket()) return std::unexpected(protocolError("the fetch answer is empty"));
  if (state_ != State::Done) return std::unexpected(protocolError("the fetch answer ends before its final flush"));
  if (auto checked = checker_.finish(); !checked) return std::unexpected(checked.error());
  return PackSummary{checker_.objectCount(), checker_.size()};
}

UploadPackClient::UploadPackClient(net::Client& client, Remote remote) : client_(&client), remote_(std::move(remote)) {}

// Sets what GET and POST share; the caller still has to fill in the url. Without the Git-Protocol
// header a server answers in an older protocol, which parseAdvertisement refuses.
net::Request UploadPackClient::request(net::Method method) const {
  net::Request request;
  request.method = method;
  request.headers.set("Git-Protocol", "version=2");
  request.headers.set("User-Agent", kGitUserAgent);
  request.stall_limit = kGitStallLimit;
  if (!remote_.token.empty())
    request.headers.set("Authorization", "Basic " + base::base64(fmt::format("{}:{}", kTokenUser, remote_.token)));
  return request;
}

net::Request UploadPackClient::post(std::string body) const {
  // this-> is needed because the local variable hides the member function of the same name.
  net::Request request = this->request(net::Method::Post);
  request.headers.set("Content-Type", kRequestType);
  request.headers.set("Accept", kResultType);
  request.body = net::stringBody(std::move(body));
  return request;
}

Result<Advertisement> UploadPackClient::discover() {
  ASSIGN_OR_RETURN(net::Url url, net::Url::parse(remote_.url + "/info/refs?service=git-upload-pack"));
  net::Request request = this->request(net::Method::Get);
  request.url = std::move(url);
  ASSIGN_OR_RETURN(const net::Response answer, net::readBounded(*client_, std::move(request), kMaxAdvertisement));
  // The status comes before the Content-Type, so a 404 page is reported by its status and not as a
  // server of the wrong kind.
  if (answer.status != 200) return std::unexpected(net::unexpectedStatusError(answer));
  // The comparison is exact: a type with parameters after it is refused too.
  if (answer.headers.get("Content-Type") != kAdvertisementType)
    return std::unexpected(protocolError(fmt::format("the server is not a smart HTTP git server (Content-Type {})",
                                                     net::quoted(answer.headers.get("Content-Type")))));
  return parseAdvertisement(answer.body);
}

Result<RefList> UploadPackClient::listRefs(const Advertisement& advertisement) {
  ASSIGN_OR_RETURN(net::Url url, net::Url::parse(remote_.url + "/git-upload-pack"));
  net::Request request = post(lsRefsRequest(advertisement));
  request.url = std::move(url);
  ASSIGN_OR_RETURN(const net::Response answer, net::readBounded(*client_, std::move(request), kMaxRefsAnswer));
  if (answer.status != 200) return std::unexpected(net::unexpectedStatusError(answer));
  // parseRefs would fail on an empty body as well, but with a message about a missing flush; this
  // one names the refusal.
  if (answer.body.empty())
    return std::unexpected(protocolError("the server refused the ls-refs request (empty answer)"));
  return parseRefs(answer.body, advertisement.format);
}

Result<PackSummary> UploadPackClient::fetch(const Advertisement& advertisement, const FetchRequest& request,
                                            const PackSink& sink) {
  ASSIGN_OR_RETURN(net::Url url, net::Url::parse(remote_.url + "/git-upload-pack"));
  net::Request post_request = post(fetchRequest(advertisement, request));
  post_request.url = std::move(url);
  // The sink is copied into answer, so state held by value inside the callable changes in the
  // copy, not in the caller's object. answer must outlive body, which points to it.
  FetchAnswer answer(advertisement.format, sink);
  FetchBody body(answer);
  ASSIGN_OR_RETURN(const net::Response response, client_->send(std::move(post_request), &body));
  (void)response;
  // A completed transfer does not prove a complete answer; finish checks for the flush and the
  // trailer and supplies the counts.
  return answer.finish();
}

}  // namespace git
