// run_program.cpp - test support: runs the program and handles temporary folders.
#include "support/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace test_support {

namespace fs = std::filesystem;

temp_dir::temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "urltrawl-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  // Make everything removable again, whatever modes a test left behind.
  for (auto it = fs::recursive_directory_iterator(path, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all,
                                                  fs::perm_options::add, ignored);
  }
  fs::remove_all(path, ignored);
}

void write_file(const std::string& dir, const std::string& name, const std::string& bytes) {
  const fs::path target = fs::path(dir) / name;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary);
  out << bytes;
}

std::string read_file(const std::string& dir, const std::string& name) {
  std::ifstream in(fs::path(dir) / name, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

run_result run_urltrawl(const std::string& dir, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env) {
  temp_dir capture;
  const std::string out_path = capture.path + "/stdout";
  const std::string err_path = capture.path + "/stderr";

  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view e = *entry;
    if (e.starts_with("COMSPEC=")) continue;
    bool overridden = false;
    for (const auto& [key, value] : env) overridden |= e.starts_with(key + "=");
    if (!overridden) environment.emplace_back(e);
  }
  for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_storage{URLTRAWL_BINARY};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("posix_spawn");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(child, &status, 0);

  run_result result;
  result.output = read_file(capture.path, "stdout");
  result.errors = read_file(capture.path, "stderr");
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string banner() {
  return "URLTRAWL - URLs aus Datei(en) als NetCaptor Gruppe anlegen.\r\n"
         "Freie Software f\x81r die Kommandozeile, Version 1.21 vom 14. Juni 2007.\r\n"
         "Anleitung: die Handbuchseite (man urltrawl) und die README-Datei des Projekts.\r\n";
}

}  // namespace test_support
