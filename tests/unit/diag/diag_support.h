// Helpers shared by the console-history, general-log and settings tests: the
// module's locks and the history as strings (tests/support/module_support.h),
// whole files.
#ifndef TV_TESTS_DIAG_SUPPORT_H
#define TV_TESTS_DIAG_SUPPORT_H

#include <string>
#include <vector>

#include "tests/support/module_support.h"

// write_whole_file / read_whole_file - a file as bytes ("" when missing).
void write_whole_file(const std::string &path, const std::string &bytes);
std::string read_whole_file(const std::string &path);
bool file_exists(const std::string &path);

#endif
