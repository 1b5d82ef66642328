// bucket_places.h - where each piece's items of each bucket go when the pieces of a list are
// put into buckets at once, each piece by a thread of its own.
#pragma once

#include <cstddef>
#include <vector>

namespace shell {

// From `counts`, where counts[piece * buckets + bucket] items of `piece` go
// into `bucket`: returns in `starts` (same layout) where those items begin,
// the buckets one after another and each bucket's items in the order of the
// pieces, and in `bucket_begins` where each bucket begins, with one more
// place for the end of the last.
inline void place_buckets(const std::vector<std::size_t>& counts, std::size_t pieces,
                          std::size_t buckets, std::vector<std::size_t>& starts,
                          std::vector<std::size_t>& bucket_begins) {
  starts.resize(pieces * buckets);
  bucket_begins.resize(buckets + 1);
  std::size_t at = 0;
  for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
    bucket_begins[bucket] = at;
    for (std::size_t piece = 0; piece < pieces; ++piece) {
      starts[piece * buckets + bucket] = at;
      at += counts[piece * buckets + bucket];
    }
  }
  bucket_begins[buckets] = at;
}

}  // namespace shell
