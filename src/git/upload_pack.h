// A client of git's upload-pack service over smart HTTP, protocol version 2
// (gitprotocol-http, gitprotocol-v2): discovery, ls-refs and a fetch whose
// pack is checked and handed on as it streams. Stateless: each command is
// one POST. Knows nothing of where the pack goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "git/pack_check.h"
#include "git/pkt_line.h"
#include "git/refs.h"
#include "net/http.h"

namespace git {

// Discovery answers are a dozen short lines.
inline constexpr std::size_t kMaxAdvertisement = 64 * 1024;
// An ls-refs answer is about 100 bytes per ref; this allows some 600 000
// branches and tags, far beyond any repository seen, and bounds memory.
inline constexpr std::size_t kMaxRefsAnswer = 64 * 1024 * 1024;
inline constexpr std::string_view kGitUserAgent = "repomirror-git/0.1";
// A request whose answer has not moved a byte for this long is broken off
// (and tried again from discovery). A server thinking about a large pack
// sends keep-alive packets every few seconds, so this is far beyond a pause.
inline constexpr std::chrono::seconds kGitStallLimit{120};
// The user name GitHub takes with a token as the password.
inline constexpr std::string_view kTokenUser = "x-access-token";

// The server's capabilities from discovery.
struct Advertisement {
  ObjectFormat format = ObjectFormat::Sha1;
  bool format_advertised = false;                      // it named one (so commands name it too)
  std::vector<std::string> capabilities;               // the lines after "version 2"
  [[nodiscard]] bool has(std::string_view key) const;  // "fetch", "ls-refs", ...
};

// Reads a discovery answer's body: the optional "# service=git-upload-pack"
// preamble and its flush, then "version 2", the capability lines and a
// flush. Type "GitProtocolError" for anything else (a v0 answer included).
[[nodiscard]] Result<Advertisement> parseAdvertisement(std::string_view body);

// Reads an ls-refs answer's body (through its final flush) into the refs
// under refs/heads/ and refs/tags/ in name order and HEAD's object. Other
// refs are dropped; a malformed line, an object name of the wrong length or
// a ref name a bundle cannot carry is a "GitProtocolError", an ERR line a
// "GitRemoteError".
[[nodiscard]] Result<RefList> parseRefs(std::string_view body, ObjectFormat format);

// What a fetch asks for.
struct FetchRequest {
  std::vector<std::string> wants;
  std::vector<std::string> haves;  // with thin_pack, deltas may lean on these
  bool thin_pack = false;
};
// Request bodies, exactly as sent.
[[nodiscard]] std::string lsRefsRequest(const Advertisement& advertisement);
[[nodiscard]] std::string fetchRequest(const Advertisement& advertisement, const FetchRequest& request);

// Receives the pack's bytes exactly as they arrive in side band 1.
using PackSink = std::function<Status(std::string_view)>;

struct PackSummary {
  std::uint32_t objects = 0;
  std::uint64_t bytes = 0;
};

// Reads a fetch answer fed in pieces of any size: sections before
// "packfile" (acknowledgments and the like, up to their delimiter), then the
// side-band packets up to the final flush. Band 1 goes through the pack
// check and on to the sink; band 2 (progress) is dropped; band 3 or an ERR
// line fails ("GitRemoteError", the server's text); a malformed packet or
// bytes after the final flush fail ("GitProtocolError"); a bad pack fails as
// the check says ("PackError").
class FetchAnswer {
 public:
  FetchAnswer(ObjectFormat format, PackSink sink);
  Status feed(std::string_view bytes);
  // The answer ended: fails unless the final flush came and the pack is whole.
  Result<PackSummary> finish();

 private:
  Status onPacket(const Pkt& pkt);
  enum class State { Sections, SkipSection, Pack, Done };
  PktReader reader_;
  PackChecker checker_;
  PackSink sink_;
  State state_ = State::Sections;
  bool any_packet_ = false;
};

struct Remote {
  std::string url;    // the repository's git URL, "https://github.com/OWNER/REPO.git"
  std::string token;  // sent as Basic auth with kTokenUser; "" sends none
};

class UploadPackClient {
 public:
  // client must outlive this object.
  UploadPackClient(net::Client& client, Remote remote);

  // GET URL/info/refs?service=git-upload-pack with "Git-Protocol: version=2".
  // A status other than 200 is an unexpectedStatusError ("StatusError"), a
  // dumb or v0 server a "GitProtocolError"; transport failures come back
  // as the HTTP client gives them.
  Result<Advertisement> discover();
  // POST URL/git-upload-pack command=ls-refs (symrefs, peel, the prefixes of
  // HEAD, branches and tags).
  Result<RefList> listRefs(const Advertisement& advertisement);
  // POST URL/git-upload-pack command=fetch (ofs-delta, no-progress, done);
  // the pack goes to sink as it arrives. Fails as FetchAnswer does; an
  // answer that ends early (a 200 with an empty body included) fails too.
  Result<PackSummary> fetch(const Advertisement& advertisement, const FetchRequest& request, const PackSink& sink);

  [[nodiscard]] const Remote& remote() const { return remote_; }

 private:
  net::Request post(std::string body) const;
  net::Request request(net::Method method) const;
  net::Client* client_;
  Remote remote_;
};

}  // namespace git
