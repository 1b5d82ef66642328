// source_flood_names.cpp - names for the copy-source flooding benchmark (bench/source_flood).
//
// Usage: source_flood_names crafted|random COUNT
// Writes COUNT distinct file names of 26 bytes, one a line: "x", 13 letters
// and digits, 8 printable ASCII characters that no file name of the
// listing has to be changed for (no "/", "\", quote or capital), ".txt".
// "random" draws all of them; "crafted" solves the 8 characters so that
// ".\name" (the copy source of a file listed in ".": the directory, "\", the
// name, folded) has one and the same std::hash<std::string_view> for every
// name, the hash of earlier versions' table of copy sources. That hash
// (libstdc++, 64 bits) takes the source in 8-byte words and is invertible
// word by word: for the first two words drawn, the third that brings its
// state to a fixed value is computed, and kept when its bytes are allowed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>

namespace {

constexpr std::uint64_t mul = 0xc6a4a7935bd1e995ULL;

constexpr std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;  // Newton: each step doubles the correct low bits
  for (int i = 0; i < 6; ++i)
    x *= 2 - odd * x;
  return x;
}
constexpr std::uint64_t mul_inverse = inverse(mul);
static_assert(mul * mul_inverse == 1);

constexpr std::uint64_t shift_mix(std::uint64_t v) {
  return v ^ (v >> 47);  // its own inverse
}
// What one 8-byte word adds to the state, and the word that adds `mixed`.
constexpr std::uint64_t mix_word(std::uint64_t word) {
  return shift_mix(word * mul) * mul;
}
constexpr std::uint64_t word_of_mix(std::uint64_t mixed) {
  return shift_mix(mixed * mul_inverse) * mul_inverse;
}

std::uint64_t load(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, 8);
  return word;
}

bool allowed(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '/' && c != '\\' && c != '"' && !(c >= 'A' && c <= 'Z');
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "crafted") != 0 && std::strcmp(argv[1], "random") != 0)) {
    std::fprintf(stderr, "usage: source_flood_names crafted|random COUNT\n");
    return 2;
  }
  const bool crafted = std::strcmp(argv[1], "crafted") == 0;
  const unsigned long count = std::strtoul(argv[2], nullptr, 10);
  constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string printable;
  for (int c = 0x20; c < 0x7F; ++c)
    if (allowed(static_cast<unsigned char>(c))) printable += static_cast<char>(c);
  std::mt19937_64 random(crafted ? 1 : 2);
  // The source: ".\x" and 5 letters | 8 letters | the 8 characters | ".txt".
  std::string source = ".\\x" + std::string(21, '0') + ".txt";
  const std::uint64_t start = 0xc70f6907ULL ^ (source.size() * mul);
  const std::uint64_t wanted_state = 0x0123456789abcdefULL;
  const std::size_t wanted_hash = [&] {
    std::string any = source;
    const auto state_after_two = [&](const std::string& s) {
      return ((start ^ mix_word(load(s.data()))) * mul ^ mix_word(load(s.data() + 8))) * mul;
    };
    const std::uint64_t word = word_of_mix(wanted_state * mul_inverse ^ state_after_two(any));
    std::memcpy(any.data() + 16, &word, 8);
    return std::hash<std::string_view>{}(any);
  }();
  std::unordered_set<std::string> made;
  while (made.size() < count) {
    std::uint64_t bits = random();
    for (std::size_t i = 3; i < 16; ++i) {
      if (i == 13) bits = random();
      source[i] = letters[bits % letters.size()];
      bits /= letters.size();
    }
    if (crafted) {
      // The second word runs through letters and digits until the third fits.
      const std::uint64_t after_first = (start ^ mix_word(load(source.data()))) * mul;
      for (std::uint64_t counter = random();; ++counter) {
        std::uint64_t second = 0;
        for (int i = 7; i >= 0; --i)
          second = second << 8 | static_cast<unsigned char>(letters[(counter >> (5 * i)) & 31]);
        const std::uint64_t state = (after_first ^ mix_word(second)) * mul;
        const std::uint64_t third = word_of_mix(wanted_state * mul_inverse ^ state);
        bool fits = true;
        for (int i = 0; i < 8 && fits; ++i)
          fits = allowed(static_cast<unsigned char>(third >> (8 * i)));
        if (!fits) continue;
        std::memcpy(source.data() + 8, &second, 8);
        std::memcpy(source.data() + 16, &third, 8);
        break;
      }
      if (std::hash<std::string_view>{}(source) != wanted_hash) {
        std::fprintf(stderr, "source_flood_names: this library's std::hash is not the one solved for\n");
        return 1;
      }
    } else {
      bits = random();
      for (std::size_t i = 16; i < 24; ++i) {
        source[i] = printable[bits % printable.size()];
        bits /= printable.size();
      }
    }
    std::string name = source.substr(2);
    if (made.insert(name).second) std::printf("%s\n", name.c_str());
  }
  return 0;
}
