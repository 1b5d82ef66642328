// keyed_hash.cpp - SipHash-2-4 and the run's key.
//
// Notes: the function follows the description of its authors: four words of
// state from the key and four constants; each 8-byte word of the message
// (little-endian) goes into v3, two rounds, then into v0; the last word holds
// the bytes left over and the message length's low byte at the top; then
// 0xff into v2, four rounds, and the four words xored.
#include "runtime/keyed_hash.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/process.h"
#include "platform/random_bytes.h"

namespace runtime {

namespace {

constexpr std::uint64_t rotate(std::uint64_t x, int bits) {
  return (x << bits) | (x >> (64 - bits));
}

struct sip_state {
  std::uint64_t v0, v1, v2, v3;

  explicit sip_state(const hash_key& key)
      : v0(key.k0 ^ 0x736f6d6570736575ULL),
        v1(key.k1 ^ 0x646f72616e646f6dULL),
        v2(key.k0 ^ 0x6c7967656e657261ULL),
        v3(key.k1 ^ 0x7465646279746573ULL) {}

  void round() {
    v0 += v1;
    v1 = rotate(v1, 13);
    v1 ^= v0;
    v0 = rotate(v0, 32);
    v2 += v3;
    v3 = rotate(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate(v1, 17);
    v1 ^= v2;
    v2 = rotate(v2, 32);
  }

  void take(std::uint64_t word) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }

  std::uint64_t finish() {
    v2 ^= 0xff;
    round();
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

std::uint64_t little_endian_word(const unsigned char* at, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i)
    word |= std::uint64_t{at[i]} << (8 * i);
  return word;
}

}  // namespace

std::uint64_t siphash24(const hash_key& key, std::string_view bytes) {
  sip_state state(key);
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, at + i, 8);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) word = __builtin_bswap64(word);
    state.take(word);
  }
  state.take(little_endian_word(at + whole, bytes.size() - whole) |
             std::uint64_t{bytes.size() & 0xff} << 56);
  return state.finish();
}

std::uint64_t siphash24(const hash_key& key, std::uint64_t word) {
  sip_state state(key);
  state.take(word);
  state.take(std::uint64_t{8} << 56);
  return state.finish();
}

hash_key draw_hash_key() {
  unsigned char bytes[16];
  if (platform::random_bytes(bytes, sizeof bytes) == sizeof bytes)
    return {little_endian_word(bytes, 8), little_endian_word(bytes + 8, 8)};
  return hash_key_from_clocks();
}

hash_key hash_key_from_clocks() {
  // What differs between runs without the kernel's randomness: the clocks
  // in nanoseconds, the process, and where the loader put the stack and the
  // code. Mixed under a fixed key, so that every bit of them counts.
  const auto nanoseconds = [](auto moment) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count());
  };
  const int on_stack = 0;
  const std::uint64_t parts[] = {
      nanoseconds(std::chrono::system_clock::now()),
      nanoseconds(std::chrono::steady_clock::now()),
      static_cast<std::uint64_t>(std::clock()),
      static_cast<std::uint64_t>(platform::process_id()),
      reinterpret_cast<std::uintptr_t>(&on_stack),
      reinterpret_cast<std::uintptr_t>(&draw_hash_key)};
  const std::string_view mixed(reinterpret_cast<const char*>(parts), sizeof parts);
  const hash_key fixed{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  const hash_key other{~fixed.k0, ~fixed.k1};
  return {siphash24(fixed, mixed), siphash24(other, mixed)};
}

const hash_key& run_hash_key() {
  static const hash_key key = draw_hash_key();
  return key;
}

}  // namespace runtime
