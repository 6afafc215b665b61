/*
 * Checks object and ref names, reduces refs to their distinct objects and writes a bundle's
 * header, which copies names as given and so relies on their having been checked beforehand.
 */
#include "git/refs.h"

#include <algorithm>
#include <unordered_set>

namespace git {

bool isObjectName(std::string_view text, ObjectFormat format) {
  return text.size() == 2 * hashSize(format) &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isSafeRefName(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos || name.front() == '/' || name.back() == '/')
    return false;
  // Without the cast, bytes from 0x80 up (UTF-8 names) would be negative where char is signed and
  // be refused as control characters.
  for (const char c : name)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') return false;
  // Visits each component, with npos ending the walk. "refs//x" is refused for its empty part,
  // "refs/.x" for its dot.
  for (std::size_t at = 0; at != std::string_view::npos;) {
    const std::size_t slash = name.find('/', at);
    const std::string_view part = name.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (part.empty() || part.front() == '.') return false;
    at = slash == std::string_view::npos ? slash : slash + 1;
  }
  return true;
}

std::vector<std::string> distinctObjects(std::span<const Ref> refs) {
  std::vector<std::string> objects;
  std::unordered_set<std::string> seen;
  // insert reports whether the name is new, so two refs on one commit give one entry.
  for (const Ref& ref : refs)
    if (seen.insert(ref.oid).second) objects.push_back(ref.oid);
  return objects;
}

std::string bundleHeader(const RefList& list, std::span<const std::string> prerequisites) {
  std::string header =
      list.format == ObjectFormat::Sha256 ? "# v3 git bundle\n@object-format=sha256\n" : "# v2 git bundle\n";
  for (const std::string& oid : prerequisites) header += "-" + oid + "\n";
  for (const Ref& ref : list.refs) header += ref.oid + " " + ref.name + "\n";
  if (list.head) header += *list.head + " HEAD\n";
  header += "\n";
  return header;
}

}  // namespace git
