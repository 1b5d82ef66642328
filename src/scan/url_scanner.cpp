// url_scanner.cpp - placeholder until the scanner lands.
#include "scan/url_scanner.h"

namespace scan {
runtime::text build_delimiter_set() { return runtime::text(); }
void set_delimiters(url_scanner&, std::string_view) {}
void start_file(url_scanner&) {}
void scan_bytes(url_scanner&, std::span<const unsigned char>, url_sink) {}
}  // namespace scan
