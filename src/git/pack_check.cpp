/*
 * Verifies a git pack while it streams in, cut into pieces at arbitrary points, without keeping
 * its objects. update() feeds each piece to a state machine whose step() takes a prefix and
 * reports its length; the states lead from the header through each entry's size, optional delta
 * base and compressed data to the trailer. Inflated bytes are counted against the declared size,
 * then dropped. What precedes the trailer goes into a running hash that the trailer must equal.
 * finish() has to be called last, since a truncated pack shows up there; a failure sticks and
 * later calls repeat it.
 */
#include "git/pack_check.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "git/git_error.h"

namespace git {

std::size_t hashSize(ObjectFormat format) { return format == ObjectFormat::Sha256 ? 32 : 20; }
std::string_view formatName(ObjectFormat format) { return format == ObjectFormat::Sha256 ? "sha256" : "sha1"; }

namespace {

constexpr std::size_t kHeaderSize = 12;
// Entry sizes are varints; more than 64 bits of them cannot be a real object.
constexpr int kMaxSizeShift = 57;
constexpr std::size_t kInflateScratch = 64 * 1024;

// A running hash over OpenSSL's EVP interface.
class Hasher {
 public:
  explicit Hasher(ObjectFormat format) : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr ||
        EVP_DigestInit_ex(context_, format == ObjectFormat::Sha256 ? EVP_sha256() : EVP_sha1(), nullptr) != 1)
      std::abort();
  }
  ~Hasher() { EVP_MD_CTX_free(context_); }
  // The context is a raw owned pointer, so a copy would free it twice.
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::string_view bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) std::abort();
  }
  // Ends the hash: OpenSSL allows no further update or second final on the context without a new
  // init.
  std::string finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1) std::abort();
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
  }

 private:
  EVP_MD_CTX* context_;
};

std::uint32_t bigEndian32(std::string_view bytes) {
  std::uint32_t value = 0;
  // The cast to unsigned char stops bytes from 0x80 up being sign-extended over the higher bits.
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return value;
}

}  // namespace

std::string emptyPack(ObjectFormat format) {
  // The explicit length keeps the zero bytes, at the first of which a plain C string would end.
  // The fields are PACK, version 2 and count 0.
  std::string pack("PACK\0\0\0\2\0\0\0\0", kHeaderSize);
  Hasher hasher(format);
  hasher.update(pack);
  return pack + hasher.finish();
}

struct PackChecker::Impl {
  enum class State { Header, EntryHeader, DeltaOffset, DeltaBase, Data, Trailer, Done, Failed };

  explicit Impl(ObjectFormat f) : format(f), hasher(f), scratch(kInflateScratch) {
    if (inflateInit(&stream) != Z_OK) std::abort();
  }
  ~Impl() { inflateEnd(&stream); }

  ObjectFormat format;
  Hasher hasher;
  // Zeroed so that inflateInit finds null allocator hooks and uses zlib's own.
  z_stream stream{};
  std::vector<unsigned char> scratch;
  State state = State::Header;
  std::string held;  // the header or the trailer while it arrives; a delta base's name
  std::uint32_t count = 0;
  std::uint32_t entries_done = 0;
  std::uint64_t offset = 0;       // bytes taken so far
  std::uint64_t entry_start = 0;  // offset of the current entry
  std::uint64_t entry_size = 0;   // inflated size its header gives
  // Zero means the entry's first byte has not been read yet, which is why nextEntry() resets it.
  int size_shift = 0;
  std::uint64_t delta_offset = 0;
  std::string failure;

  base::Error fail(std::string text) {
    state = State::Failed;
    failure = text;
    return packError(std::move(text));
  }

  void nextEntry() {
    ++entries_done;
    state = entries_done == count ? State::Trailer : State::EntryHeader;
    size_shift = 0;
  }

  // Consumes a prefix of bytes in the current state; gives how much.
  Result<std::size_t> step(std::string_view bytes) {
    switch (state) {
      case State::Header: {
        const std::size_t take = std::min(kHeaderSize - held.size(), bytes.size());
        held.append(bytes.substr(0, take));
        if (held.size() < kHeaderSize) return take;
        if (held.compare(0, 4, "PACK") != 0) return std::unexpected(fail("the pack does not start with PACK"));
        const std::uint32_t version = bigEndian32(std::string_view(held).substr(4));
        if (version != 2 && version != 3)
          return std::unexpected(fail(fmt::format("unsupported pack version {}", version)));
        count = bigEndian32(std::string_view(held).substr(8));
        held.clear();
        // An empty pack goes straight to its checksum; nextEntry(), which otherwise detects the
        // last object, would never run for it.
        state = count == 0 ? State::Trailer : State::EntryHeader;
        return take;
      }
      case State::EntryHeader: {
        const auto byte = static_cast<unsigned char>(bytes[0]);
        if (size_shift == 0) {
          // update() advances offset after a step returns, so here it is still the position of the
          // entry's first byte.
          entry_start = offset;
          const int type = (byte >> 4) & 7;
          if (type == 0 || type == 5)
            return std::unexpected(fail(fmt::format("object {} has the unknown type {}", entries_done + 1, type)));
          // The first byte gives the low 4 size bits and later ones 7 each, lowest first: 0x95
          // 0x0a is type 1 with size 5 + (10 << 4) = 165.
          entry_size = byte & 0x0f;
          delta_offset = 0;
          // Remember the type in the shift's sign: the next state is chosen when the size ends.
          pending_type = type;
          size_shift = 4;
        } else {
          // Accepted shifts are 4, 11 and so on up to 53; the next, 60, is refused, so no size
          // bits are shifted out of the 64-bit value.
          if (size_shift > kMaxSizeShift)
            return std::unexpected(fail(fmt::format("object {} has an oversized size", entries_done + 1)));
          entry_size |= static_cast<std::uint64_t>(byte & 0x7f) << size_shift;
          size_shift += 7;
        }
        if ((byte & 0x80) == 0) {
          if (pending_type == 6)
            state = State::DeltaOffset;
          else if (pending_type == 7)
            state = State::DeltaBase;
          else
            startData();
          delta_first = true;
        }
        return 1;
      }
      case State::DeltaOffset: {
        const auto byte = static_cast<unsigned char>(bytes[0]);
        if (!delta_first) {
          if (delta_offset > (std::uint64_t{1} << 56))
            return std::unexpected(fail(fmt::format("object {} has an oversized delta offset", entries_done + 1)));
          // Each continuation adds one before shifting, so no value has two encodings: 0x81 0x00
          // gives (1 + 1) << 7 = 256. The limit above keeps the shift within 64 bits.
          delta_offset += 1;
          delta_offset <<= 7;
        }
        delta_offset |= byte & 0x7f;
        delta_first = false;
        if ((byte & 0x80) == 0) {
          // The base must lie between the end of the pack header and this entry. An entry at
          // offset 100 may reach back 88 bytes at most, and the first entry, at 12, cannot use an
          // offset delta.
          if (delta_offset == 0 || delta_offset > entry_start - kHeaderSize)
            return std::unexpected(fail(fmt::format("object {} has a delta base outside the pack", entries_done + 1)));
          startData();
        }
        return 1;
      }
      case State::DeltaBase: {
        const std::size_t take = std::min(hashSize(format) - held.size(), bytes.size());
        held.append(bytes.substr(0, take));
        if (held.size() == hashSize(format)) {
          // The name is gathered just to get past it, however it is split between calls; held must
          // be empty again for the trailer.
          held.clear();
          startData();
        }
        return take;
      }
      case State::Data: {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        // avail_in is narrower than size_t, so a huge piece is capped here and update() passes the
        // rest in again.
        stream.avail_in = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
        const uInt given = stream.avail_in;
        for (;;) {
          stream.next_out = scratch.data();
          stream.avail_out = static_cast<uInt>(scratch.size());
          const int rc = inflate(&stream, Z_NO_FLUSH);
          if (rc == Z_STREAM_END) {
            // total_out counts from the inflateReset() in startData(), so it covers this object
            // alone.
            if (stream.total_out != entry_size)
              return std::unexpected(fail(fmt::format("object {} inflates to {} bytes, its header says {}",
                                                      entries_done + 1, stream.total_out, entry_size)));
            // inflate stops at the end of its stream, leaving the next entry or the trailer
            // unread: 500 bytes given with 380 left means 120 used.
            const std::size_t used = given - stream.avail_in;
            nextEntry();
            return used;
          }
          // Checked after every scratch buffer, so a small input that expands enormously is
          // stopped soon after passing its declared size.
          if (rc == Z_OK && stream.total_out > entry_size)
            return std::unexpected(fail(
                fmt::format("object {} inflates to more than its header's {} bytes", entries_done + 1, entry_size)));
          // A full scratch buffer may mean more output is waiting even with no input left, so the
          // loop goes round again; Z_BUF_ERROR then just says that nothing was pending.
          if (rc == Z_BUF_ERROR || (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0))
            return given - stream.avail_in;  // wants more input
          if (rc != Z_OK)
            return std::unexpected(fail(fmt::format("object {} has corrupt compressed data", entries_done + 1)));
        }
      }
      case State::Trailer: {
        const std::size_t take = std::min(hashSize(format) - held.size(), bytes.size());
        held.append(bytes.substr(0, take));
        if (held.size() == hashSize(format)) {
          // update() has hashed everything up to the trailer before this step runs, and leaves the
          // trailer's own bytes out.
          if (held != hasher.finish()) return std::unexpected(fail("the pack's trailing checksum does not match"));
          state = State::Done;
        }
        return take;
      }
      case State::Done: return std::unexpected(fail("bytes after the pack's trailer"));
      case State::Failed: break;
    }
    return std::unexpected(packError(failure));
  }

  void startData() {
    if (inflateReset(&stream) != Z_OK) std::abort();
    state = State::Data;
  }

  int pending_type = 0;
  bool delta_first = true;
};

// zlib's state points back to its z_stream, so the Impl stays at one heap address while the
// checker itself can be moved.
PackChecker::PackChecker(ObjectFormat format) : impl_(std::make_unique<Impl>(format)) {}
PackChecker::~PackChecker() = default;
PackChecker::PackChecker(PackChecker&&) noexcept = default;
PackChecker& PackChecker::operator=(PackChecker&&) noexcept = default;

Status PackChecker::update(std::string_view bytes) {
  Impl& s = *impl_;
  if (s.state == Impl::State::Failed) return std::unexpected(packError(s.failure));
  std::size_t hashed = 0;  // bytes[0, hashed) are in the hash
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Entering the trailer, the hash must catch up first, because step() may finish it at once.
    // For an empty SHA-1 pack in one 32-byte piece, bytes 0 to 11 are hashed here and the other 20
    // are only compared.
    if (s.state == Impl::State::Trailer && hashed < pos) {
      s.hasher.update(bytes.substr(hashed, pos - hashed));
      hashed = pos;
    }
    // Taken before step() changes the state: the bytes that complete the last entry still belong
    // in the hash.
    const bool before_trailer = s.state != Impl::State::Trailer && s.state != Impl::State::Done;
    auto used = s.step(bytes.substr(pos));
    if (!used) return std::unexpected(used.error());
    pos += *used;
    s.offset += *used;
    if (!before_trailer) hashed = pos;
  }
  if (hashed < pos)  // what is left unhashed came before the trailer
    s.hasher.update(bytes.substr(hashed, pos - hashed));
  return {};
}

Status PackChecker::finish() {
  Impl& s = *impl_;
  switch (s.state) {
    case Impl::State::Done: return {};
    case Impl::State::Failed: return std::unexpected(packError(s.failure));
    case Impl::State::Header: return std::unexpected(s.fail("the pack ends inside its header"));
    case Impl::State::Trailer: return std::unexpected(s.fail("the pack ends inside its trailing checksum"));
    // The remaining states all lie within an entry, so entries_done + 1 names the one cut short.
    default:
      return std::unexpected(s.fail(fmt::format("the pack ends inside object {} of {}", s.entries_done + 1, s.count)));
  }
}

// Stays 0 until all 12 header bytes have arrived.
std::uint32_t PackChecker::objectCount() const { return impl_->count; }
std::uint64_t PackChecker::size() const { return impl_->offset; }

}  // namespace git
