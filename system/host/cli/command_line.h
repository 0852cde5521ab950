/*
 * command_line.h - what a command of `tolvane` gets: its own arguments (the
 * global --base and --help already taken out), a reader for its options, and
 * the base directory resolved on demand, after the command checked its
 * options.
 *
 * Exit statuses throughout the commands: 0 done, 1 a failure of the system,
 * 2 bad usage or input (config results have their own, see config_command.h).
 */
#ifndef TV_SYSTEM_HOST_CLI_COMMAND_LINE_H
#define TV_SYSTEM_HOST_CLI_COMMAND_LINE_H

#include <cstddef>
#include <string>
#include <vector>

#include "system/host/util/privileges.h"

namespace tolvane::host::cli {

struct Command;

class CommandLine {
public:
    CommandLine(const Command &command, std::vector<std::string> args, std::string base_arg)
        : command_(command), args_(std::move(args)), base_arg_(std::move(base_arg))
    {
    }
    const Command &command() const { return command_; }
    const std::vector<std::string> &args() const { return args_; }
    /* base_argument - --base DIR as given ("" when it was not). */
    const std::string &base_argument() const { return base_arg_; }
    /* resolve_base - the absolute base directory (--base DIR or TOLVANE_BASE),
     * which must hold TOLVANE.INI unless create; unless create, root becomes
     * the directory's owner (or run_as, see util/privileges.h) and its [Host]
     * settings become the process's. 0, or the exit status with a line on
     * stderr. */
    int resolve_base(bool create, const RunAs &run_as = {});
    /* resolve_base_unread - resolve_base(false) without reading the [Host]
     * settings (`tolvane check` judges them itself). */
    int resolve_base_unread();
    const std::string &base() const { return base_; }

private:
    int resolve(bool create, const RunAs &run_as, bool read_settings);

    const Command &command_;
    std::vector<std::string> args_;
    std::string base_arg_;
    std::string base_;
};

/* ArgumentReader - a command's arguments one by one: options by name, "--"
 * ending the options, the rest as operands. */
class ArgumentReader {
public:
    explicit ArgumentReader(const std::vector<std::string> &args) : args_(args) {}
    bool done() const { return next_ >= args_.size(); }
    const std::string &peek() const { return args_[next_]; }
    /* take - the next argument, consumed. */
    std::string take() { return args_[next_++]; }
    /* flag - the next argument is name: consumed, true. */
    bool flag(const char *name);
    /* value - "name VALUE" or "name=VALUE": 1 with *value (consumed), 0 not this
     * option, -1 the value is missing or empty (*error says so). */
    int value(const char *name, const char *what, std::string *value, std::string *error);
    /* options_end - the next argument is "--": consumed, true. */
    bool options_end() { return flag("--"); }
    /* looks_like_option - "-x", "--x" and the like, but not "-" or a negative number. */
    static bool looks_like_option(const std::string &arg);

private:
    const std::vector<std::string> &args_;
    size_t next_ = 0;
};

/* usage_error - "tolvane: TEXT (tolvane --help shows the usage)" on stderr; 2. */
int usage_error(const std::string &text);
/* unknown_option - the usage error for arg given to command. */
int unknown_option(const std::string &arg, const char *command);

} // namespace tolvane::host::cli

#endif
