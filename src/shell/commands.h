// commands.h - the three built-in commands and the small output helpers they share.
//
// Each command gets its arguments (the words after the command name, quotes
// removed) with standard input and output already redirected, writes its
// results with write_output(), its messages through shell_message(), and
// returns 0 when it did its work, 1 otherwise. None of them raises.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Lists the files that the file patterns in `arguments` match, in the
// German listing layout (code page 850, CR LF); "/s" and "/a" are switches.
// Returns 1 when nothing matched, a directory could not be read, the output
// could not be written or a break ended it.
int dir_command(const std::vector<std::string>& arguments);

// Copies the file named by arguments[0] (found through the name resolver)
// onto arguments[1]. Where the source cannot be copied, the destination is
// left empty and 1 is returned; where both name one file, nothing changes.
int copy_command(const std::vector<std::string>& arguments);

// Sorts the lines of standard input by byte value onto standard output, each
// ended with CR LF. Returns 1 on a read or write failure, lack of memory or a break.
int sort_command(const std::vector<std::string>& arguments);

// Writes one message line (code page 850, CR LF added) to standard error.
void shell_message(std::string_view message);

// Writes all of `bytes` to `fd`, going on after EINTR and short writes.
// Returns false when a write fails (errno says why).
bool write_all(int fd, std::string_view bytes);

// Writes a command's results: to standard output, its redirection, or
// nowhere for the null device. Returns false when a write fails.
bool write_output(std::string_view bytes);

// Returns the path to open for a name in a command text: /dev/null for the
// null device, else the resolver's path.
std::string path_for_name(std::string_view name);

}  // namespace shell
