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
// Each appended byte stands for url_buffer = concatenate(url_buffer, byte)
// while window4 (up to 4 bytes), window8 (up to 8) and current_byte (1) are
// live: a URL of L bytes cannot take a further byte when L is 32,767 (error 5)
// or when the store cannot hold L + 1 more bytes beside them (error 14).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/text.h"

namespace scan {

// Returns the delimiter set: the double quote, " ,;:'<>)(", then every byte
// from 0x00 to 0x21 (44 bytes, 43 values).
runtime::text build_delimiter_set();

// Receives each URL as it ends, in file order.
struct url_sink {
  void* context;
  void (*on_url)(void* context, std::string_view url);
};

struct url_scanner {
  bool is_delimiter[256] = {};
  unsigned char recent[8] = {};   // the last up to 8 bytes of the file, as read
  std::int64_t bytes_read = 0;    // bytes of the current file fed so far
  bool in_url = false;
  std::string url_buffer;         // kept across files; a new URL overwrites it
  runtime::text_claim url_room;   // the store's account of url_buffer
  std::int64_t store_rest = 0;    // store bytes live besides url_buffer, taken at start_file
};

// Takes the delimiter set for the whole run.
void set_delimiters(url_scanner& scanner, std::string_view delimiter_set);

// Starts a file: empty windows, seeking.
void start_file(url_scanner& scanner);

// Feeds the next bytes of the current file. Raises 5 or 14 at the byte
// where a URL outgrows its limit, after every URL before it was handed on.
void scan_bytes(url_scanner& scanner, std::span<const unsigned char> bytes, url_sink sink);

}  // namespace scan
