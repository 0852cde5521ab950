// Helpers shared by the console-history, general-log and settings tests.
#include "tests/unit/diag/diag_support.h"

#include <sys/stat.h>

#include "tests/support/process_helpers.h"

void write_whole_file(const std::string &path, const std::string &bytes)
{
    tvtest::write_file(path, bytes);
}

std::string read_whole_file(const std::string &path)
{
    return tvtest::read_file(path);
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
