// Helpers shared by the console-history, general-log and settings tests: the
// module's locks, the history as strings, whole files.
#ifndef TV_TESTS_DIAG_SUPPORT_H
#define TV_TESTS_DIAG_SUPPORT_H

#include <string>
#include <vector>

// ensure_module_locks - the module's three locks, made once when the module's
// attach has not made them.
void ensure_module_locks();
// history_lines - the console history, oldest first.
std::vector<std::string> history_lines();
// write_whole_file / read_whole_file - a file as bytes ("" when missing).
void write_whole_file(const std::string &path, const std::string &bytes);
std::string read_whole_file(const std::string &path);
bool file_exists(const std::string &path);

#endif
