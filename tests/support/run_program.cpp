// run_program.cpp - test support: the files of a run, the same on every system.
#include "support/run_program.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace test_support {

namespace fs = std::filesystem;

// `name` may hold folders: "a/b.txt" first makes `dir/a`. A file already there is replaced.
void write_file(const std::string& dir, const std::string& name, const std::string& bytes) {
  const fs::path target = path_of(dir) / path_of(name);
  fs::create_directories(target.parent_path());
  // Binary mode keeps CR LF and lone LF bytes as given on Windows too.
  std::ofstream out(target, std::ios::binary);
  out << bytes;
}

std::string read_file(const std::string& dir, const std::string& name) {
  std::ifstream in(path_of(dir) / path_of(name), std::ios::binary);
  // Keeps a file that cannot be opened apart from an empty one, which gives "".
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_of(dir)))
    names.push_back(bytes_of(entry.path().filename()));
  // The iterator's order is unspecified, so tests could not compare the list without this.
  std::sort(names.begin(), names.end());
  return names;
}

run_result run_urltrawl(const std::string& dir, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env) {
  run_options options;
  options.env = env;
  // `options` is a run_options, so this picks the other overload and does not call itself.
  return run_urltrawl(dir, args, options);
}

// The first reason that applies is returned. A closed output pipe and a time limit are not
// refused, as the Windows run provides both.
std::string unsupported_here(const run_options& options) {
  if (!on_windows) return "";
  if (options.as_nobody) return "runs as the user nobody: the Windows tests have no second user";
  // A limit of 0 is a real limit; only negative values mean none.
  if (options.file_size_limit >= 0 || options.address_space_limit >= 0 ||
      options.descriptor_limit >= 0)
    return "needs an rlimit (file size, address space or descriptors), which Windows has not";
  if (!options.signal_after.empty() || options.signal_after_ms >= 0)
    return "sends the run a signal, which Windows has not";
  if (!options.closed.empty()) return "starts the run with a standard descriptor closed";
  if (options.stdout_unread_pipe || options.stdout_read_late_ms >= 0)
    return "leaves the run's output pipe unread while it is signalled";
  if (options.stdout_path.starts_with("/dev/"))
    return "writes into " + options.stdout_path + ", a device Windows has not";
  if (options.env.contains("LD_PRELOAD"))
    return "loads a library into the run that fails its writes (LD_PRELOAD)";
  return "";
}

// Takes the last report in `output`, from its line's start up to `tail`: in "x\r\nAbc" plus
// `tail`, `at` is 6 and `begin` 1, so substr(3, 3) gives "Abc".
std::string reported_message(const std::string& output) {
  const std::string tail = " in Zeile Keine Zeilennummer in Modul URLTRAWL an Adresse ";
  const auto at = output.rfind(tail);
  if (at == std::string::npos) return "";
  const auto begin = output.rfind("\r\n", at);
  return output.substr(begin + 2, at - begin - 2);
}

// \x81 is the u umlaut in code page 850, a single byte and not UTF-8; the escape ends at the "r",
// which is no hex digit.
std::string banner() {
  return "URLTRAWL - URLs aus Datei(en) als NetCaptor Gruppe anlegen.\r\n"
         "Freie Software f\x81r die Kommandozeile, Version 1.21 vom 14. Juni 2007.\r\n"
         "Anleitung: die Handbuchseite (man urltrawl) und die README-Datei des Projekts.\r\n";
}

}  // namespace test_support
