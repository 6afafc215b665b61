// Cyclic redundancy checks CRC-32C (Castagnoli: poly 0x1EDC6F41, reflected,
// init and xorout all ones; check value of "123456789" 0xE3069283) and
// CRC-64/NVME (poly 0xAD93D23594C93659, reflected, init and xorout all ones;
// check value 0xAE8B14860A799888), table-driven (slicing by 8), with the
// combination of two adjacent pieces' values, so pieces digested apart (in
// any order) give the value of the whole. Hand-written: OpenSSL has neither,
// and Debian packages no library with CRC-64/NVME.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace base {

// One reflected CRC with all-ones init and xorout, of width T.
template <class T>
class ReflectedCrc {
 public:
  void update(std::string_view bytes);
  // The check value of the bytes so far; update() may go on afterwards.
  [[nodiscard]] T value() const { return ~state_; }

 protected:
  explicit ReflectedCrc(const std::array<T, 256>* tables) : tables_(tables) {}

 private:
  const std::array<T, 256>* tables_;  // eight tables
  T state_ = ~T{0};
};

class Crc32c final : public ReflectedCrc<std::uint32_t> {
 public:
  Crc32c();
};
class Crc64Nvme final : public ReflectedCrc<std::uint64_t> {
 public:
  Crc64Nvme();
};

[[nodiscard]] std::uint32_t crc32c(std::string_view bytes);
[[nodiscard]] std::uint64_t crc64Nvme(std::string_view bytes);

// The value of A followed by B from the values of A and of B and B's length.
[[nodiscard]] std::uint32_t crc32cCombine(std::uint32_t first, std::uint32_t second, std::uint64_t second_length);
[[nodiscard]] std::uint64_t crc64NvmeCombine(std::uint64_t first, std::uint64_t second, std::uint64_t second_length);

}  // namespace base
