// errors.cpp - the message table and raise_error().
#include "runtime/errors.h"

#include <array>
#include <cstdlib>
#include <new>
#include <thread>
#include <utility>

namespace runtime {

namespace {

// One row per error number, in the order of the enum in errors.h. Texts are
// code page 850 bytes.
constexpr std::array<std::pair<int, std::string_view>, 23> message_table{{
    {illegal_function_call, "Unzul\x84ssiger Funktionsaufruf"},
    {out_of_memory, "Speicherkapazit\x84t reicht nicht aus"},
    {string_space_full, "Platz f\x81r Zeichenkette nicht ausreichend"},
    {device_timeout, "Laufzeitfehler am Ger\x84t"},
    {device_fault, "Ger\x84tefehler"},
    {out_of_paper, "Papier zu Ende"},
    {bad_file_name_or_number, "Falscher Dateiname oder Dateinummer"},
    {file_not_found, "Datei nicht gefunden"},
    {bad_file_mode, "Falscher Dateimodus"},
    {file_already_open,
     "Datei bereits ge\x94"
     "ffnet"},
    {device_io_error, "Ger\x84te-E/A-Fehler"},
    {bad_record_length, "Falsche Satzl\x84nge"},
    {disk_full, "Diskette/Festplatte voll"},
    {input_past_end, "Eingabe nach Dateiende"},
    {bad_record_number, "Falsche Datensatznummer"},
    {bad_file_name, "Unzul\x84ssiger Dateiname"},
    {too_many_files, "Zu viele Dateien"},
    {device_unavailable, "Ger\x84t nicht verf\x81gbar"},
    {permission_denied, "Zugriff nicht gestattet"},
    {disk_not_ready, "Diskette nicht bereit"},
    {disk_media_error, "Datentr\x84gerfehler"},
    {path_file_access_error, "Pfad-/Datei-Zugriffsfehler"},
    {path_not_found, "Pfad nicht gefunden"},
}};

constexpr std::string_view no_message = "Fehler kann nicht ausgegeben werden";

// Memory held back for the end of a run: a thrown exception and the report
// need a little, also when the run ends for lack of it. Below the allocator's
// mmap and trim thresholds (128 KiB), so the reserve lies in the heap and,
// given back, stays there for the small allocations that follow.
constexpr std::size_t reserve_bytes = 96 * 1024;
void* memory_reserve = nullptr;

void release_memory_reserve() {
  std::free(memory_reserve);
  memory_reserve = nullptr;
}

// The thread that took the reserve: the run's. Only it gives the reserve
// back when an allocation fails; on the threads that read files ahead an
// allocation that fails is only a bad_alloc, which they catch, and never a
// second free of the reserve beside the run's.
std::thread::id reserve_holder;

void on_allocation_failure() {
  if (std::this_thread::get_id() == reserve_holder) release_memory_reserve();
  throw std::bad_alloc();
}

}  // namespace

std::string_view error_message(int number) {
  for (const auto& [n, message] : message_table)
    if (n == number) return message;
  return no_message;
}

std::uint32_t location_of(call_site where) {
  // FNV-1a of the file's base name keeps the segment independent of the
  // directory the project was built in.
  std::string_view file = where.file;
  if (auto slash = file.find_last_of('/'); slash != std::string_view::npos)
    file.remove_prefix(slash + 1);
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : file)
    hash = (hash ^ c) * 16777619u;
  std::uint32_t segment = (hash ^ (hash >> 16)) & 0xFFFFu;
  return segment << 16 | (where.line & 0xFFFFu);
}

void raise_error(int number, const char* file, unsigned line) {
  end_run(run_end{run_end::kind::error, number, location_of({file, line})});
}

void end_run(run_end end) {
  release_memory_reserve();
  throw end;
}

bool hold_memory_reserve() {
  if (!memory_reserve) memory_reserve = std::malloc(reserve_bytes);
  reserve_holder = std::this_thread::get_id();
  std::set_new_handler(on_allocation_failure);
  return memory_reserve != nullptr;
}

}  // namespace runtime
