// url_scanner.h - finds URLs in a file's bytes, block by block.
//
// A URL begins where the last bytes read, lower-cased, complete one of the
// prefixes "www.", "https://", "http://" or "ftp://" (the byte that completes
// a prefix belongs to it), and ends at the first byte of the delimiter set,
// which is not part of it. While a URL is collected no prefix is sought, so
// an embedded scheme splits the URL at its colon (a delimiter) and its two
// slashes then begin a new URL. A URL still open at the end of a file is
// dropped. The scanner opens no file and prints nothing: it hands each URL
// to its caller.
//
//   state       byte                        effect
//   seeking     completes a prefix          url = prefix in lower case; collecting
//   seeking     any other                   -
//   collecting  not a delimiter             appended to url
//   collecting  delimiter                   url handed on; seeking
//   collecting  end of file                 url dropped
//
// The store rule. The recognition windows window4 (the last min(n, 4) bytes
// of the file), window8 (min(n, 8)) and current_byte (1) count as live text
// beside url_buffer, n being the number of the byte just read. With R the
// store's other live bytes (store_rest) and C its capacity:
//   - appending a byte to a URL of L bytes stands for
//     url_buffer = concatenate(url_buffer, current_byte): it raises 5 when L
//     is 32,767, else 14 when R + min(n,4) + min(n,8) + 1 + L + (L + 1) > C;
//   - a byte that completes a prefix of P bytes stands for url_buffer = prefix
//     while the old url_buffer (L bytes) still lives: it raises 14 when
//     R + min(n,4) + min(n,8) + 1 + L + P > C.
// Either is raised at that very byte, after every URL that ended before it
// was handed on.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/text.h"

namespace scan {

// Returns the delimiter set: the double quote, " ,;:'<>)(", then every byte
// from 0x00 to 0x21 (44 bytes, 43 values). Raises 14 when the store is full.
runtime::text build_delimiter_set();

// Receives each URL as it ends, in file order. `url` is valid only during the call.
struct url_sink {
  void* context;
  void (*on_url)(void* context, std::string_view url);
};

struct url_scanner {
  bool is_delimiter[256] = {};
  bool standard_delimiters = false;  // the set is build_delimiter_set()'s: vector search applies
  unsigned char recent[8] =
      {};                       // the last up to 8 bytes of the file, as read; NUL before its start
  std::int64_t bytes_read = 0;  // bytes of the current file fed so far; after a raise,
                                // the number of the byte at which it was raised
  bool in_url = false;
  std::string url_buffer;        // kept across files; a new URL overwrites it
  runtime::text_claim url_room;  // the store's account of url_buffer
  std::int64_t store_rest = 0;   // store bytes live besides url_buffer, taken at start_file
};

// Takes the delimiter set for the whole run: a byte ends a URL exactly when it
// occurs in `delimiter_set`.
void set_delimiters(url_scanner& scanner, std::string_view delimiter_set);

// Starts a file: empty windows, seeking, no bytes read; a URL still being
// collected is dropped (its text stays in url_buffer). Takes store_rest from
// the store as it stands now.
void start_file(url_scanner& scanner);

// Feeds the next bytes of the current file; hands each URL that ends to
// `sink`. Raises 5 or 14 (see the store rule above) at the byte where a URL
// outgrows its limit, after every URL before it was handed on; url_buffer
// then holds the URL without that byte.
void scan_bytes(url_scanner& scanner, std::span<const unsigned char> bytes, url_sink sink);

// Ends the current file: a URL still being collected is dropped, and the
// store accounts for its text, which stays in url_buffer until the next URL.
void end_file(url_scanner& scanner);

// The search that finds candidate bytes and delimiters: a plain loop, or
// vectors of 16 (SSE2) or 32 (AVX2) bytes. Every kind gives the same result.
enum class vector_search { plain, sse2, avx2 };

// Makes scans use `kind` from now on (the default is the fastest that the
// processor has); returns false, and changes nothing, when it lacks `kind`.
bool select_vector_search(vector_search kind);

}  // namespace scan
