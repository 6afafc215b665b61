// Checks a pack (gitformat-pack) while it streams past: the "PACK"
// signature, version 2 or 3, every entry's header and zlib stream (inflated
// into a small scratch buffer and thrown away, so the entries and the object
// count are known without keeping anything), and the trailing hash over all
// earlier bytes. Memory stays constant whatever the pack's size.
// Hand-written: the packaged pack readers are git implementations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace git {

// The object name hash of a repository.
enum class ObjectFormat { Sha1, Sha256 };
[[nodiscard]] std::size_t hashSize(ObjectFormat format);         // in bytes: 20 or 32
[[nodiscard]] std::string_view formatName(ObjectFormat format);  // "sha1", "sha256"

// The pack of no objects: header and trailer (32 bytes for SHA-1).
[[nodiscard]] std::string emptyPack(ObjectFormat format);

class PackChecker {
 public:
  explicit PackChecker(ObjectFormat format);
  ~PackChecker();
  PackChecker(PackChecker&&) noexcept;
  PackChecker& operator=(PackChecker&&) noexcept;

  // Takes the next bytes of the pack. Fails (type "PackError") at the first
  // byte that cannot belong to a valid pack: a wrong signature or version,
  // an unknown object type, a corrupt zlib stream, an entry whose inflated
  // size differs from its header, a delta base offset before the pack, a
  // byte after the trailer; once failed it fails again.
  Status update(std::string_view bytes);
  // The pack ended: fails when it is cut short (in the header, an entry or
  // the trailer) or when the trailer is not the hash of the earlier bytes.
  Status finish();

  [[nodiscard]] std::uint32_t objectCount() const;  // as the header says; 0 before it
  [[nodiscard]] std::uint64_t size() const;         // bytes taken so far

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace git
