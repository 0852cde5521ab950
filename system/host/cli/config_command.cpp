/*
 * config_command.cpp - `tolvane config get [--file] NAME`, `config set
 * [--file] [--] NAME VALUE` and `config save`: a module variable read, changed
 * or the module's settings saved, through the running host's management
 * registry exactly as any other client of the module's variables. An integer
 * may be negative ("-1" is a value, not an option); "--" ends the options.
 *
 * `config show [-n]` and `config set SECTION.KEY VALUE` work on TOLVANE.INI
 * itself, with or without a running host (config_file.cpp).
 *
 * Serves the command table. Exit status: 0 done, 69 no running host, 64 bad
 * usage, else the status of the handler's result code (config_result_message).
 */
#include "system/host/cli/config_command.h"
#include "system/host/cli/exit_status.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host_interface.h"
#include "platform/settings_table.h"
#include "system/host/cli/config_file.h"
#include "system/host/cli/host_request.h"
#include "system/host/util/text.h"

namespace tolvane::host::cli {

/* How a value of the module's variables (Config.NAME) travels: the variable
 * columns of its settings rows (platform/settings_table.h), and Config.acl a
 * file. */
enum { VAR_TEXT = 1, VAR_INT = 4, VAR_FILE = 13 };

/* variable_kind - VAR_* of a full name, VAR_TEXT for names the rows lack. */
static int variable_kind(const std::string &full)
{
    if (!istarts(full, "Config."))
        return VAR_TEXT;
    std::string rest = full.substr(7);
    if (iequals(rest, "acl"))
        return VAR_FILE;
    for (const SettingRow &row : kModuleSettingRows)
        if (row.variable != VariableType::None && iequals(rest, row.keyword))
            return static_cast<int>(row.variable);
    return VAR_TEXT;
}

/* config_result_message - the text and exit status of a handler's code. */
const char *config_result_message(int code, int *exit_status)
{
    switch (code) {
    case MV_DONE:
        *exit_status = 0;
        return "done";
    case MV_DONE_FILE_COPIED:
        *exit_status = 0;
        return "done, the file was copied";
    case MV_BAD_SIZE:
        *exit_status = 3;
        return "the value has the wrong size or form for this variable";
    case MV_NO_SUCH_VARIABLE:
        *exit_status = 9;
        return "no such variable";
    case MV_NO_SUCH_COMMAND:
        *exit_status = 12;
        return "no such command";
    case MV_FILE_NOT_FOUND:
        *exit_status = 13;
        return "file not found";
    case MV_CREATE_FAILED:
        *exit_status = 19;
        return "the file could not be created";
    case MV_BUFFER_TOO_SMALL:
        *exit_status = 20;
        return "buffer too small";
    case MV_COPY_FAILED:
        *exit_status = 38;
        return "copying the file failed";
    case 0:
        *exit_status = 1;
        return "the module did not answer (no registration)";
    default:
        *exit_status = 1;
        return "unexpected result from the module";
    }
}

/* full_name - Config. in front of a bare variable name. */
static std::string full_name(const std::string &name)
{
    return name.find('.') == std::string::npos ? "Config." + name : name;
}

/* report_code - the message and status of a config result. */
static int report_code(const nlohmann::json &reply, const std::string &name, bool quiet_done)
{
    int code = reply.value("code", 0), status = 1;
    const char *text = config_result_message(code, &status);
    if (status != 0)
        fprintf(stderr, "tolvane config: %s: %s (result %d)\n", name.c_str(), text, code);
    else if (!quiet_done)
        printf("%s: %s\n", name.c_str(), text);
    if (status == 0 && !reply.value("ok", true)) {
        fprintf(stderr, "tolvane config: %s: %s\n", name.c_str(),
                reply.value("error", std::string("failed")).c_str());
        return EXIT_SOFTWARE;
    }
    return status;
}

/* ConfigArguments - what follows get, set or save. */
struct ConfigArguments {
    std::string verb;
    bool file = false;
    bool only_changed = false; /* show -n */
    std::vector<std::string> operands;
};

/* read_config_arguments - the verb, --file, "--", the operands; 0 or a usage
 * error's status. */
static int read_config_arguments(const std::vector<std::string> &given, ConfigArguments *out)
{
    ArgumentReader args(given);
    if (args.done())
        return usage_error("config needs get, set, save or show");
    out->verb = args.take();
    bool options_done = false;
    while (!args.done()) {
        if (!options_done && args.options_end()) {
            options_done = true;
        } else if (!options_done && args.flag("--file")) {
            out->file = true;
        } else if (!options_done && out->verb == "show" && args.flag("-n")) {
            out->only_changed = true;
        } else if (!options_done && ArgumentReader::looks_like_option(args.peek())) {
            return usage_error("unknown option '" + args.peek() + "' for config");
        } else {
            out->operands.push_back(args.take());
        }
    }
    return 0;
}

/* int_value - a whole number that fits 32 bits (negative or unsigned). */
static bool int_value(const std::string &value, int32_t *out)
{
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end != 0 || errno != 0 || v < INT32_MIN || v > UINT32_MAX)
        return false;
    *out = (int32_t)(uint32_t)(v & 0xffffffffLL);
    return true;
}

/* config_get - print the variable's value (a file's content for files). */
static int config_get(const std::string &base, nlohmann::json q, const std::string &name, int kind,
                      const std::string &kind_text)
{
    q["cmd"] = "config-get";
    nlohmann::json reply;
    int failed = 0;
    if (!host_request(base, q, &reply, &failed))
        return failed;
    int status = report_code(reply, name, true);
    if (status != 0)
        return status;
    if (kind == VAR_INT)
        printf("%d\n", reply.value("value", 0));
    else if (kind_text == "file")
        fputs(reply.value("value", std::string()).c_str(), stdout);
    else
        printf("%s\n", reply.value("value", std::string()).c_str());
    return 0;
}

/* config_set - the value checked for its kind (a file by its real path). */
static int config_set(const std::string &base, nlohmann::json q, const std::string &name, int kind,
                      const std::string &kind_text, const std::string &value)
{
    q["cmd"] = "config-set";
    if (kind == VAR_INT) {
        int32_t v = 0;
        if (!int_value(value, &v))
            return usage_error(name + " needs a whole number, not '" + value + "'");
        q["int"] = v;
    } else if (kind_text == "file") {
        char real[PATH_MAX];
        if (!realpath(value.c_str(), real)) {
            fprintf(stderr, "tolvane config: %s: cannot find the file %s\n", name.c_str(),
                    value.c_str());
            return 13;
        }
        q["value"] = real;
    } else {
        for (unsigned char c : value)
            if (c < ' ' && c != '\t')
                return usage_error(name + " cannot hold line breaks or control characters");
        q["value"] = value;
    }
    nlohmann::json reply;
    int failed = 0;
    if (!host_request(base, q, &reply, &failed))
        return failed;
    return report_code(reply, name, false);
}

/* in_file_name - SECTION.KEY of a setting of TOLVANE.INI (any prefix but the
 * module's Config.): true with both parts. */
static bool in_file_name(const std::string &name, std::string *section, std::string *key)
{
    size_t dot = name.find('.');
    if (dot == std::string::npos || dot == 0 || iequals(name.substr(0, dot), "Config"))
        return false;
    *section = name.substr(0, dot);
    *key = name.substr(dot + 1);
    return true;
}

/* config_command - get, set and save through the running host's registry;
 * show and set SECTION.KEY on the file. */
int config_command(CommandLine &line)
{
    ConfigArguments a;
    int status = read_config_arguments(line.args(), &a);
    if (status != 0)
        return status;
    if (a.verb != "get" && a.verb != "set" && a.verb != "save" && a.verb != "show")
        return usage_error("config needs get, set, save or show, not '" + a.verb + "'");
    if (a.verb == "show") {
        if (!a.operands.empty() || a.file)
            return usage_error("config show takes only -n");
        status = line.resolve_base_unread();
        return status != 0 ? status : config_show(line.base(), a.only_changed);
    }
    if (a.verb == "save" && (!a.operands.empty() || a.file))
        return usage_error("config save takes no arguments");
    if ((a.verb == "get" && a.operands.size() != 1) || (a.verb == "set" && a.operands.size() != 2))
        return usage_error(a.verb == "get" ? "config get needs one NAME"
                                           : "config set needs NAME and VALUE");
    std::string section, key;
    if (a.verb == "set" && !a.file && in_file_name(a.operands[0], &section, &key)) {
        status = line.resolve_base_unread();
        return status != 0 ? status : config_set_in_file(line.base(), section, key, a.operands[1]);
    }
    std::string name = a.verb == "save" ? "" : full_name(a.operands[0]);
    int kind = variable_kind(name);
    if (a.file && kind != VAR_FILE)
        return usage_error(name + " is not a file variable");
    status = line.resolve_base(false);
    if (status != 0)
        return status;
    if (a.verb == "save") {
        nlohmann::json reply;
        int failed = 0;
        if (!host_request(line.base(), {{"cmd", "config-save"}}, &reply, &failed))
            return failed;
        return report_code(reply, "Config.Save", false);
    }
    bool acl = iequals(name, "Config.acl");
    std::string kind_text = kind == VAR_INT ? "int" : ((acl || a.file) ? "file" : "text");
    nlohmann::json q = {{"name", name}, {"kind", kind_text}};
    if (a.verb == "get")
        return config_get(line.base(), q, name, kind, kind_text);
    return config_set(line.base(), q, name, kind, kind_text, a.operands[1]);
}

} // namespace tolvane::host::cli
