// errno_table.cpp - the errno table: what a system's answer gives as an error number.
//
// Shared by every system: the Windows side of the platform layer turns its
// own failures into these errno values first.
#include "runtime/system.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Windows has no errno of its own for a quota: its quota refusal arrives as ENOSPC.
#ifndef EDQUOT
#define EDQUOT ENOSPC
#endif

namespace runtime {

namespace {

constexpr std::size_t operation_count = 7;

// One row per condition: the errno values it covers and the error number of
// each operation, in the order of system_operation. A close that lost
// nothing gives 0. The last row holds for every errno not named above it.
struct errno_row {
  std::string_view condition;
  std::array<int, 4> errors;  // 0 pads the list
  std::array<std::uint8_t, operation_count> numbers;
};

// clang-format off
constexpr std::array<errno_row, 12> errno_table{{
  //                                                            input output record read write close delete
  {"ENOENT (input open: 76 when a folder on the way is missing)", {ENOENT},               {53, 76, 76, 57, 61,  0, 53}},
  {"ENOTDIR",                                                    {ENOTDIR},              {76, 76, 76, 57, 61,  0, 53}},
  {"ENAMETOOLONG",                                               {ENAMETOOLONG},         {64, 64, 64, 57, 61,  0, 53}},
  {"EACCES, EPERM",                                              {EACCES, EPERM},        {75, 75, 75, 75, 75,  0, 75}},
  {"EISDIR",                                                     {EISDIR},               {75, 75, 75, 75, 61,  0, 53}},
  {"EBADF (a read of a write-only record channel)",              {EBADF},                {53, 67, 75, 75, 61,  0, 53}},
  {"EROFS",                                                      {EROFS},                {70, 70, 70, 70, 70,  0, 70}},
  {"EAGAIN, EWOULDBLOCK, ETXTBSY, EBUSY (a lock or sharing refusal)",
                                             {EAGAIN, EWOULDBLOCK, ETXTBSY, EBUSY},      {70, 70, 70, 70, 70,  0, 70}},
  {"ENOSPC, EDQUOT",                                             {ENOSPC, EDQUOT},       {53, 67, 67, 57, 61, 61, 53}},
  {"EFBIG",                                                      {EFBIG},                {53, 67, 75, 57, 61, 61, 53}},
  {"EIO",                                                        {EIO},                  {57, 57, 57, 57, 57, 57, 57}},
  {"any other (EMFILE, ENFILE, ENXIO, ELOOP, ...)",              {},                     {53, 67, 75, 57, 61,  0, 53}},
}};
// clang-format on

const errno_row& row_of(int error) {
  for (const errno_row& row : errno_table)
    for (const int listed : row.errors)
      if (listed != 0 && listed == error) return row;
  return errno_table.back();
}

}  // namespace

int error_number_of(int error, system_operation operation) {
  return row_of(error).numbers[static_cast<std::size_t>(operation)];
}

std::string error_table_markdown() {
  std::string table =
      "| condition | input open | output open | record open | read | write-out | close | delete "
      "|\n|---|---|---|---|---|---|---|---|\n";
  for (const errno_row& row : errno_table) {
    table += "| ";
    table += row.condition;
    table += " |";
    for (const std::uint8_t number : row.numbers)
      table += number == 0 ? std::string(" - |") : " " + std::to_string(number) + " |";
    table += "\n";
  }
  return table;
}

}  // namespace runtime
