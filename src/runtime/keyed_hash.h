// keyed_hash.h - SipHash-2-4 and the run's own key, for tables keyed by
// names, paths or URLs that others choose.
//
// A table that hashes such keys with a fixed function can be flooded: names
// made offline so that all land in one place turn every lookup into a walk
// over all of them. A key drawn afresh for each run leaves nothing to make
// offline. SipHash-2-4 (Aumasson and Bernstein) is a keyed function made for
// this: 64 bits out of a 128-bit key and any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace runtime {

struct hash_key {
  std::uint64_t k0 = 0;  // the key's bytes 0-7, little-endian
  std::uint64_t k1 = 0;  // bytes 8-15
};

// Returns SipHash-2-4 of `bytes` under `key`.
std::uint64_t siphash24(const hash_key& key, std::string_view bytes);

// Returns SipHash-2-4 of the 8 bytes of `word`, little-endian, under `key`.
std::uint64_t siphash24(const hash_key& key, std::uint64_t word);

// Draws a key: 16 bytes of the system's randomness (platform::random_bytes);
// where the system gives too few, the clocks, the process and the addresses
// the loader chose, mixed, which still differs from run to run.
hash_key draw_hash_key();

// The fallback of draw_hash_key(): a key from the clocks, the process id and
// the addresses of this run.
hash_key hash_key_from_clocks();

// The run's key: drawn at the first call, the same for the rest of the run.
const hash_key& run_hash_key();

// SipHash-2-4 under the run's key.
inline std::uint64_t keyed_hash(std::string_view bytes) {
  return siphash24(run_hash_key(), bytes);
}
inline std::uint64_t keyed_hash(std::uint64_t word) {
  return siphash24(run_hash_key(), word);
}

// The hasher of a standard unordered container under the run's key.
struct keyed_hasher {
  std::size_t operator()(std::string_view bytes) const { return keyed_hash(bytes); }
  std::size_t operator()(std::uint64_t word) const { return keyed_hash(word); }
};

}  // namespace runtime
