// usage.cpp - the usage text and the version line for --help, -h, /? and --version.
#include "driver/usage.h"

#include "driver/version.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "runtime/termination.h"

namespace driver {

namespace {

// Code page 850: \x81 u-umlaut, \x84 a-umlaut, \x94 o-umlaut, \xe1 sharp s.
constexpr std::string_view usage =
    "Aufruf: urltrawl DATEIANGABE [/s] [/a]\r\n"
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
    "  /s           nimmt alle Unterverzeichnisse hinzu\r\n"
    "  /a           nimmt Namen hinzu, die mit einem Punkt beginnen\r\n"
    "\r\n"
    "Jeder Lauf schreibt urltrawl.cgp und starthtm.bat neu. Arbeitsdateien im\r\n"
    "aktuellen Verzeichnis: URLTRAWL.dir und URLTRAWL.inp bleiben stehen,\r\n"
    "URLTRAWL.dum und urltrawl.out werden am Ende gel\x94scht (nach einem Fehler\r\n"
    "nicht).\r\n"
    "\r\n"
    "Exit-Status: 0 der Lauf endete normal; 1 nicht jede Datei wurde untersucht\r\n"
    "oder keine gefunden; 5 bis 76 die Nummer des Laufzeitfehlers; 130 der Lauf\r\n"
    "wurde abgebrochen (Strg+C).\r\n"
    "\r\n"
    "Handbuchseite: man -L de urltrawl (deutsch) oder man urltrawl, im Quellbaum\r\n"
    "man -l doc/urltrawl.de.1\r\n";

}  // namespace

usage_request usage_request_of(int argc, char** argv) {
  if (argc != 2) return usage_request::none;
  const std::string_view word = argv[1];
  if (word == "--help" || word == "-h" || word == "/?") return usage_request::help;
  if (word == "--version") return usage_request::version;
  return usage_request::none;
}

std::string_view usage_text() {
  return usage;
}

std::string version_line() {
  return "urltrawl " + std::string(program_version) + "\r\n";
}

int print_usage(usage_request request) {
  runtime::console_start_plain();
  // As in a run: a write past the size limit or to a closed pipe fails with
  // its error number, and a break ends the output with "*Unterbrochen*".
  runtime::install_break_handlers();
  runtime::run_end end;
  try {
    runtime::write_plain_output(request == usage_request::version ? version_line()
                                                                  : std::string(usage_text()));
    runtime::statement_check();
  } catch (const runtime::run_end& how) {
    end = how;
  }
  return runtime::finish_run(end);
}

}  // namespace driver
