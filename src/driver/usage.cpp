// usage.cpp - the options of the command line, the usage text and the version line.
#include "driver/usage.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "driver/version.h"
#include "runtime/codepage.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/termination.h"

namespace driver {

namespace {

// Code page 850: \x81 u-umlaut, \x84 a-umlaut, \x94 o-umlaut, \xe1 sharp s.
constexpr std::string_view usage =
    "Aufruf: urltrawl DATEIANGABE [/s] [/a]\r\n"
    "        urltrawl --urls DATEIANGABE [/s] [/a]\r\n"
    "        urltrawl --help | -h | /?     zeigt diese Hilfe\r\n"
    "        urltrawl --version            zeigt die Version\r\n"
    "\r\n"
    "urltrawl untersucht jede Datei, auf die die DATEIANGABE passt, sammelt jede\r\n"
    "URL, die mit www., http://, https:// oder ftp:// beginnt, und legt im\r\n"
    "aktuellen Verzeichnis zwei Ergebnisse an: die Browser-Gruppe urltrawl.cgp\r\n"
    "und die Stapeldatei starthtm.bat mit einer start-Zeile je URL. Doppelte URLs\r\n"
    "kommen nur einmal hinein.\r\n"
    "\r\n"
    "  DATEIANGABE  ein Pfad, im letzten Teil mit den Platzhaltern * und ?.\r\n"
    "               In Anf\x81hrungszeichen setzen, damit die Shell sie nicht\r\n"
    "               aufl\x94st: urltrawl '*.htm'\r\n"
    "               Ohne Anf\x81hrungszeichen macht die Shell daraus Namen, die\r\n"
    "               nacheinander untersucht werden; mit /s werden dann nur diese\r\n"
    "               Namen in jedem Unterverzeichnis gesucht.\r\n"
    "  /s           nimmt alle Unterverzeichnisse hinzu\r\n"
    "  /a           nimmt Namen hinzu, die mit einem Punkt beginnen\r\n"
    "  --urls       schreibt die URLs, eine je Zeile, auf die Standardausgabe;\r\n"
    "               die Meldungen des Laufs gehen auf die Standardfehlerausgabe:\r\n"
    "               urltrawl --urls '*.htm' | xargs -n1 xdg-open\r\n"
    "  --           beendet die Optionen: urltrawl -- -x.htm\r\n"
    "\r\n"
    "Jeder Lauf schreibt urltrawl.cgp und starthtm.bat neu. Arbeitsdateien im\r\n"
    "aktuellen Verzeichnis: URLTRAWL.dir und URLTRAWL.inp bleiben stehen,\r\n"
    "URLTRAWL.dum und urltrawl.out werden am Ende gel\x94scht (nach einem Fehler\r\n"
    "nicht).\r\n"
    "\r\n"
    "Exit-Status: 0 der Lauf endete normal; 1 nicht jede Datei wurde untersucht\r\n"
    "oder keine gefunden; 2 die Befehlszeile wurde abgewiesen (unbekannte Option\r\n"
    "oder zu lang); 5 bis 76 die Nummer des Laufzeitfehlers; 130 der Lauf wurde\r\n"
    "abgebrochen (Strg+C).\r\n"
    "\r\n"
    "Handbuchseite: man -L de urltrawl (deutsch) oder man urltrawl, im Quellbaum\r\n"
    "man -l doc/urltrawl.de.1\r\n";

}  // namespace

namespace {

constexpr std::string_view usage_line =
    "Aufruf: urltrawl [--urls] [--] DATEIANGABE [/s] [/a]   Hilfe: urltrawl --help\r\n";

// The most bytes of a refused word that its line shows.
constexpr std::size_t shown_word_length = 60;

// Returns `word` as a line on standard error shows it: in code page 850
// where it is UTF-8 that code page holds, a control byte as "?" (it could
// steer the terminal), cut after 60 bytes with "...".
std::string shown_word(std::string_view word) {
  // The conversion gives no value for a word it can't turn into code page 850; the word's own
  // bytes are then shown.
  std::string shown = runtime::utf8_to_cp850(word).value_or(std::string(word));
  // Has to be asked before the resize, after which the length no longer tells whether anything was
  // dropped.
  const bool cut = shown.size() > shown_word_length;
  // The smaller of the two sizes matters: resizing a short word to 60 would pad it with NULs,
  // which the loop below would show as question marks.
  shown.resize(std::min(shown.size(), shown_word_length));
  for (char& byte : shown)
    if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) byte = '?';
  return cut ? shown + "..." : shown;
}

bool asks_for_usage(std::string_view word) {
  return word == "--help" || word == "-h" || word == "/?" || word == "--version";
}

}  // namespace

// Takes leading words that begin with "-" as options and stops at the first other word, where the
// pattern starts. Thus "/s", "/a" and an empty word belong to the pattern, while a lone "-" is
// refused as an unknown option. Callers look at the request first and use the pattern only when it
// is none.
command_line_request read_command_line(int argc, char** argv) {
  command_line_request line;
  // Requests for help or the version count only as the sole word; beside others, "--help" reaches
  // the refusal below, whereas "/?" is taken as pattern text.
  if (argc == 2) {
    const std::string_view word = argv[1];
    if (word == "--help" || word == "-h" || word == "/?") line.request = usage_request::help;
    if (word == "--version") line.request = usage_request::version;
    if (line.request != usage_request::none) return line;
  }
  int at = 1;
  for (; at < argc; ++at) {
    const std::string_view word = argv[at];
    // Steps past the "--" itself, so that the next word starts the pattern even if it begins with
    // "-".
    if (word == "--") {
      ++at;
      break;
    }
    if (word == "--urls") {
      line.url_list = true;
      continue;
    }
    if (!word.starts_with('-')) break;
    line.request = usage_request::refused;
    line.refusal =
        asks_for_usage(word)
            ? "urltrawl: " + shown_word(word) + " steht nur allein auf der Befehlszeile\r\n"
            : "urltrawl: unbekannte Option \"" + shown_word(word) + "\"\r\n";
    line.refusal += usage_line;
    return line;
  }
  // Equals argc when only options were given, which leaves run() an empty range of words.
  line.first_pattern_word = at;
  return line;
}

// Splits the text only to let read_command_line() judge the options, then goes back to the
// original text for the pattern, so its blanks and quotes survive. For "--urls a  b.htm" the words
// start at 0, 7 and 10; the first pattern word is 2, which is index 1 here, so the pattern is the
// text from byte 7, "a  b.htm".
command_line_request read_command_line_text(std::string_view line, std::string& pattern) {
  std::vector<std::string> words;
  std::vector<std::size_t> word_starts;
  for (std::size_t at = 0; at < line.size();) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    // The last word has no blank after it; the search then gives npos, which the minimum turns
    // into the end of the text.
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    words.emplace_back(line.substr(at, end - at));
    word_starts.push_back(at);
    at = end;
  }
  std::string program_name = "urltrawl";
  std::vector<char*> argv{program_name.data()};
  // Pointers are taken only once the list of words is complete: growing the vector could move the
  // strings and leave earlier pointers dangling.
  for (std::string& word : words)
    argv.push_back(word.data());
  // Ends the array with a null pointer as main's argv does; it is not counted, hence the size less
  // one below.
  argv.push_back(nullptr);
  const command_line_request read = read_command_line(static_cast<int>(argv.size() - 1), argv.data());
  // Without options the whole text is the pattern (a lone tab stays one);
  // after them it begins with the next word.
  const auto first = static_cast<std::size_t>(read.first_pattern_word - 1);
  // With "--urls" alone the index is 1 and there is one word start, so the pattern becomes empty
  // instead of reading past the list.
  if (first == 0)
    pattern = std::string(line);
  else
    pattern = first < word_starts.size() ? std::string(line.substr(word_starts[first])) : std::string();
  return read;
}

// The literal is split after \x94 because a hex escape takes in every hex digit that follows, and
// the "c" of the next letters is one.
std::string too_long_refusal(std::size_t length, std::size_t longest) {
  return "urltrawl: die Befehlszeile ist zu lang (" + std::to_string(length) + " statt h\x94" +
         "chstens " + std::to_string(longest) +
         " Bytes): die Dateiangabe in Anf\x81hrungszeichen setzen, etwa urltrawl '*.htm', "
         "damit urltrawl die Namen selbst sucht\r\n";
}

// A char16_t is at most FFFF, so the text is always "U+" and four digits; with the closing NUL
// that is 7 of the 8 bytes.
std::string unmappable_refusal(char16_t character) {
  char code[8];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(character));
  return std::string("urltrawl: die Befehlszeile enth\x84lt das Zeichen ") + code +
         ", das die Codepage 850 nicht kennt: an seiner Stelle den Platzhalter ? setzen, "
         "etwa urltrawl Gr?n*.htm\r\n";
}

std::string_view usage_text() {
  return usage;
}

std::string version_line() {
  return "urltrawl " + std::string(program_version) + "\r\n";
}

// Any request other than version prints the usage text, so answer_request() deals with a refused
// line before calling this.
int print_usage(usage_request request) {
  runtime::console_start_plain();
  // As in a run: a write past the size limit or to a closed pipe fails with
  // its error number, and a break ends the output with "*Unterbrochen*".
  runtime::install_break_handlers();
  runtime::run_end end;
  try {
    runtime::write_plain_output(request == usage_request::version ? version_line()
                                                                  : std::string(usage_text()));
    // Stays inside the try, so that a run_end thrown here still ends in finish_run() and its exit
    // status.
    runtime::statement_check();
  } catch (const runtime::run_end& how) {
    end = how;
  }
  return runtime::finish_run(end);
}

}  // namespace driver
