#include "base/crc.h"

#include <array>
#include <bit>
#include <cstring>

namespace base {
namespace {

// The reflected forms of the polynomials (bit i of the value is x^(W-1-i)).
constexpr std::uint32_t kCrc32cPoly = 0x82F63B78u;
constexpr std::uint64_t kCrc64NvmePoly = 0x9A6C9329AC4BC9B5ull;

template <class T>
using Tables = std::array<std::array<T, 256>, 8>;

// tables[0] advances the state by one byte; tables[k] by one byte followed
// by k zero bytes, so eight bytes are folded in with eight lookups.
template <class T, T Poly>
constexpr Tables<T> makeTables() {
  Tables<T> tables{};
  for (unsigned n = 0; n < 256; ++n) {
    T crc = n;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ Poly : crc >> 1;
    tables[0][n] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t n = 0; n < 256; ++n) {
      const T previous = tables[k - 1][n];
      tables[k][n] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  return tables;
}

constexpr Tables<std::uint32_t> kCrc32cTables = makeTables<std::uint32_t, kCrc32cPoly>();
constexpr Tables<std::uint64_t> kCrc64NvmeTables = makeTables<std::uint64_t, kCrc64NvmePoly>();

// a times b modulo the polynomial, both in the reflected form.
template <class T, T Poly>
T multiplyModulo(T a, T b) {
  constexpr T kTop = T{1} << (sizeof(T) * 8 - 1);  // x^0
  T product = 0;
  for (T bit = kTop; bit != 0; bit >>= 1) {
    if ((a & bit) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ Poly : b >> 1;
  }
  return product;
}

// x^(8 * length) modulo the polynomial: the factor that shifts a value past
// length zero bytes. Squares x^(2^k) as it walks the bits of 8 * length.
template <class T, T Poly>
T powerOfX(std::uint64_t length) {
  constexpr T kTop = T{1} << (sizeof(T) * 8 - 1);
  T result = kTop;       // x^0
  T square = kTop >> 8;  // x^8: one byte
  for (; length != 0; length >>= 1) {
    if ((length & 1) != 0) result = multiplyModulo<T, Poly>(square, result);
    square = multiplyModulo<T, Poly>(square, square);
  }
  return result;
}

// With all-ones init and xorout the two affine parts cancel out: the value of
// A then B is A's value shifted past B's bytes, added to B's value.
template <class T, T Poly>
T combine(T first, T second, std::uint64_t second_length) {
  return multiplyModulo<T, Poly>(powerOfX<T, Poly>(second_length), first) ^ second;
}

}  // namespace

template <class T>
void ReflectedCrc<T>::update(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  T state = state_;
  while (size >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, data, 8);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    word ^= static_cast<std::uint64_t>(state);
    T next = 0;
    for (int i = 0; i < 8; ++i) next ^= tables_[7 - i][(word >> (8 * i)) & 0xFF];
    state = next;
    data += 8;
    size -= 8;
  }
  for (; size != 0; --size, ++data) state = tables_[0][(state ^ *data) & 0xFF] ^ (state >> 8);
  state_ = state;
}

template class ReflectedCrc<std::uint32_t>;
template class ReflectedCrc<std::uint64_t>;

Crc32c::Crc32c() : ReflectedCrc(kCrc32cTables.data()) {}
Crc64Nvme::Crc64Nvme() : ReflectedCrc(kCrc64NvmeTables.data()) {}

std::uint32_t crc32c(std::string_view bytes) {
  Crc32c crc;
  crc.update(bytes);
  return crc.value();
}

std::uint64_t crc64Nvme(std::string_view bytes) {
  Crc64Nvme crc;
  crc.update(bytes);
  return crc.value();
}

std::uint32_t crc32cCombine(std::uint32_t first, std::uint32_t second, std::uint64_t second_length) {
  return combine<std::uint32_t, kCrc32cPoly>(first, second, second_length);
}

std::uint64_t crc64NvmeCombine(std::uint64_t first, std::uint64_t second, std::uint64_t second_length) {
  return combine<std::uint64_t, kCrc64NvmePoly>(first, second, second_length);
}

}  // namespace base
