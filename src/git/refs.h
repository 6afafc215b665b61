// The refs of a repository as ls-refs gives them, and the git bundle
// (gitformat-bundle) built from them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "git/pack_check.h"

namespace git {

struct Ref {
  std::string oid;   // lower-case hex
  std::string name;  // "refs/heads/main"
  friend bool operator==(const Ref&, const Ref&) = default;
};

struct RefList {
  ObjectFormat format = ObjectFormat::Sha1;
  std::vector<Ref> refs;            // refs/heads/ and refs/tags/ only, in name order, tags not peeled
  std::optional<std::string> head;  // the object HEAD names (the default branch's tip), if any
  friend bool operator==(const RefList&, const RefList&) = default;
};

// A lower-case hex object name of the format's length.
[[nodiscard]] bool isObjectName(std::string_view text, ObjectFormat format);
// A ref name a bundle line can carry: not empty, no control character, blank
// or backslash, no "..", no component that starts with a dot. Refs the
// server sends that fail this are refused, never written.
[[nodiscard]] bool isSafeRefName(std::string_view name);

// The distinct object names of refs, in their first order.
[[nodiscard]] std::vector<std::string> distinctObjects(std::span<const Ref> refs);

// The header of a bundle: "# v2 git bundle" (SHA-1) or "# v3 git bundle"
// with "@object-format=sha256", one "-OID" line per prerequisite, one
// "OID NAME" per ref, "OID HEAD" when head is set, a blank line. The pack
// follows it.
[[nodiscard]] std::string bundleHeader(const RefList& refs, std::span<const std::string> prerequisites = {});

}  // namespace git
