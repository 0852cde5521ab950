/*
 * command_line.cpp - the base directory of a command (--base DIR, the
 * environment's TOLVANE_BASE, else the package's TOLVANE_DEFAULT_BASE, made absolute, checked to be an installation,
 * entered as its owner when root starts the command), the reading of a
 * command's options, and the one-line usage errors.
 *
 * Serves every command of the command table.
 */
#include "system/host/cli/command_line.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "system/host/cli/exit_status.h"
#include "system/host/settings/host_settings.h"

namespace tolvane::host::cli {

/* usage_error - one line and the pointer to help. */
int usage_error(const std::string &text)
{
    fprintf(stderr, "tolvane: %s (tolvane --help shows the usage)\n", text.c_str());
    return EXIT_USAGE;
}

int unknown_option(const std::string &arg, const char *command)
{
    return usage_error("unknown option '" + arg + "' for " + command);
}

int CommandLine::resolve_base(bool create, const RunAs &run_as)
{
    return resolve(create, run_as, true);
}

int CommandLine::resolve_base_unread()
{
    return resolve(false, RunAs{}, false);
}

/* resolve - an absolute base directory; must exist unless creating. */
int CommandLine::resolve(bool create, const RunAs &run_as, bool read_settings)
{
    std::string b = base_arg_;
    if (b.empty()) {
        const char *env = getenv("TOLVANE_BASE");
        b = env && *env ? env : TOLVANE_DEFAULT_BASE;
    }
    if (b[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return usage_error("cannot resolve the base directory " + b);
        b = std::string(cwd) + "/" + b;
    }
    while (b.size() > 1 && b.back() == '/')
        b.pop_back();
    if (create) {
        base_ = b;
        g_host_settings.base = base_;
        return 0;
    }
    struct stat st;
    if (stat(b.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr,
                "tolvane: the base directory %s does not exist (tolvane init "
                "--base DIR creates one)\n",
                b.c_str());
        return EXIT_NOINPUT;
    }
    if (stat((b + "/TOLVANE.INI").c_str(), &st) != 0) {
        fprintf(stderr, "tolvane: %s is not a Tolvane base directory (no TOLVANE.INI)\n",
                b.c_str());
        return EXIT_NOINPUT;
    }
    char real[PATH_MAX];
    base_ = realpath(b.c_str(), real) ? real : b;
    std::string error;
    if (!assume_base_identity(base_, run_as, &error)) {
        fprintf(stderr, "tolvane: %s\n", error.c_str());
        return EXIT_NOPERM;
    }
    g_host_settings.base = base_;
    if (!read_settings)
        return 0;
    HostSettings settings;
    if (!host_read_settings(base_, &settings, &error)) {
        fprintf(stderr, "tolvane: %s (tolvane check names every problem)\n", error.c_str());
        return EXIT_CONFIG;
    }
    g_host_settings = settings;
    return 0;
}

bool ArgumentReader::flag(const char *name)
{
    if (done() || args_[next_] != name)
        return false;
    next_++;
    return true;
}

int ArgumentReader::value(const char *name, const char *what, std::string *value,
                          std::string *error)
{
    if (done())
        return 0;
    const std::string &a = args_[next_];
    std::string prefix = std::string(name) + "=";
    if (a == name) {
        if (next_ + 1 >= args_.size() || args_[next_ + 1].empty()) {
            *error = std::string(name) + " needs " + what;
            return -1;
        }
        *value = args_[next_ + 1];
        next_ += 2;
        return 1;
    }
    if (a.rfind(prefix, 0) != 0)
        return 0;
    *value = a.substr(prefix.size());
    next_++;
    if (value->empty()) {
        *error = std::string(name) + " needs " + what;
        return -1;
    }
    return 1;
}

/* looks_like_option - a dash and something that is not a number. */
bool ArgumentReader::looks_like_option(const std::string &arg)
{
    if (arg.size() < 2 || arg[0] != '-')
        return false;
    for (size_t i = 1; i < arg.size(); i++)
        if (!isdigit((unsigned char)arg[i]))
            return true;
    return false;
}

} // namespace tolvane::host::cli
