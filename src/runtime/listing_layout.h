// listing_layout.h - the layout of the listing that dir writes and the run reads back.
//
// Notes: the layout is the command processor's: its dir writes the listing
// and the run is written to read it. So it lives in the platform layer,
// below both the built-in dir that writes it and the listing reader, which
// takes it from here; nothing here needs either.
//
// The lines that matter (columns are byte positions from 1):
//
//            1         2         3         4
//   1234567890123456789012345678901234567890123456...
//    Verzeichnis von docs                          <- a directory line
//   INDEX    HTM        12.345  22.12.26  12:29 index.htm
//   BILDER         <DIR>        22.12.26  12:29 Bilder
//
// A directory line is any line that holds the directory mark, in any letter
// case; the directory is the text after its first occurrence. A file line
// has ":" (the colon of the time) in column 41 and holds the subdirectory
// mark nowhere, in any letter case; its name runs from column 45 to the end
// of the line, blanks included. One line can be both.
#pragma once

#include <cstddef>
#include <string_view>

namespace runtime {

// The directory mark as the reader looks for it (lower case), and the start
// of a directory line as dir writes it.
inline constexpr std::string_view listing_directory_mark = "verzeichnis von ";
inline constexpr std::string_view listing_directory_line_start = " Verzeichnis von ";

// The mark of a subdirectory's line as the reader looks for it (lower case;
// dir writes "<DIR>").
inline constexpr std::string_view listing_subdirectory_mark = "<dir>";

// The column of the file line's ":" and the column where its name begins.
inline constexpr std::size_t listing_colon_column = 41;
inline constexpr std::size_t listing_name_column = 45;

}  // namespace runtime
