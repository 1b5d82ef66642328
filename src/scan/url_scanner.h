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
  // A part scanner (start_part) claims no store room: it keeps in
  // part_claim the length that url_room would have, and the store itself
  // is only read, so that part scanners can run on other threads.
  bool is_part = false;
  std::int64_t part_claim = 0;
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

// Parts of one file scanned apart. After a delimiter the scanner is seeking
// whatever came before, and its windows are the file's last bytes, so a
// file split just after delimiters can be scanned part by part on several
// threads and its URLs taken in file order: each part's scanner starts
// seeking with the eight bytes before the part as its windows.

// Thrown by a part scanner at a byte where the run's scanner would raise 5
// or 14 (a part scanner raises nothing itself: that would end the run from
// another thread). Its caller scans the part again with the run's scanner.
struct part_raises {};

// Makes `part` a part scanner of the file that `run` scans, at the state
// `run` has now: the same delimiters, windows, position, URL and store rest.
void start_part_as(url_scanner& part, const url_scanner& run);

// Makes `part` a part scanner of the file that `run` scans, seeking at byte
// offset `position` (0-based), where `before` (up to eight bytes) are the
// bytes of the file that end there. The URL before the part is not known:
// the store rule takes the longest there can be in its place, so a part
// scanner raises (part_raises) wherever the run's scanner could.
void start_part_after_delimiter(url_scanner& part, const url_scanner& run, std::int64_t position,
                                std::span<const unsigned char> before);

// Gives `run` the state that `part` ended with: the windows, the position,
// and, when the part began a URL, that URL with its store account (which
// can raise 14 only where the store lacks the room of two URLs).
void take_part_state(url_scanner& run, const url_scanner& part, bool part_began_url);

// Where a scan in parts reads the current file.
struct part_source {
  void* context;
  // Reads up to dest.size() bytes at byte offset `offset` into `dest`, on
  // any thread, raising nothing; returns the count (short only at the end of
  // the file), or -1 when the read fails.
  long long (*read_quietly)(void* context, std::int64_t offset, std::span<unsigned char> dest);
  // Scans the file from where the run's scanner stands to byte offset `end`
  // as the plain scan does, raising where it raises; returns false when the
  // file ended before `end` (and the scan was ended as the plain scan ends it).
  bool (*scan_plainly)(void* context, std::int64_t end);
  std::size_t block_size;  // the bytes a part reads at a time, 1 or more
};

// Scans the current file from where `scanner` stands to byte offset
// `range_end` with the URLs, state and raises of the plain scan: the range
// is split into up to `parts` parts of about `smallest_part` bytes or more,
// each beginning just after a delimiter, scanned at once on threads of their
// own that read through `source`, and their URLs are handed on part by part
// in file order, with a statement_check() before each part. From the first
// part whose read failed, whose scan would raise, or that does not begin
// where the one before ended, source.scan_plainly() scans the rest, so a
// raise comes at the same byte with the same URLs handed on before it.
// Returns what scan_plainly returned, true when it was not needed.
bool scan_range_in_parts(url_scanner& scanner, std::int64_t range_end, unsigned parts,
                         std::int64_t smallest_part, const part_source& source, url_sink sink);

// Gives `run`, which started a file whose URLs were found apart (by a
// part scanner over the whole file) and handed on, the state its own scan of
// the file's `length` bytes would end in: `recent` (the part scanner's
// windows at the end), and, when a URL began in the file, `last_url` (the
// last URL, handed on or still open at the end) with its store account.
// Raises 14 only where the store lacks the room of the old URL and the last.
void take_found_state(url_scanner& run, std::span<const unsigned char, 8> recent,
                      std::int64_t length, const std::string_view* last_url);

// Returns the first byte of `bytes` at or after `from` that is a delimiter, bytes.size() when none.
std::size_t next_delimiter(const url_scanner& scanner, std::span<const unsigned char> bytes,
                           std::size_t from);

// The search that finds candidate bytes and delimiters: a plain loop, or
// vectors of 16 (SSE2) or 32 (AVX2) bytes. Every kind gives the same result.
enum class vector_search { plain, sse2, avx2 };

// Makes scans use `kind` from now on (the default is the fastest that the
// processor has); returns false, and changes nothing, when it lacks `kind`.
bool select_vector_search(vector_search kind);

}  // namespace scan
