/*
 * host_harness.cpp - see host_harness.h.
 */
#include "host_harness.h"
#include "tests/support/process_helpers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

extern char **environ;

/* The build's own directories serve when the test runs outside ctest. */
std::string tolvane_path()
{
    return tvtest::bin_dir(TV_BUILT_BIN_DIR) + "/tolvane";
}

std::string source_dir()
{
    return tvtest::source_dir(TV_BUILT_SOURCE_DIR);
}

std::string read_text(const std::string &path)
{
    return tvtest::read_file(path);
}

void write_text(const std::string &path, const std::string &text)
{
    tvtest::write_file(path, text);
}

std::string make_work_dir(const char *tag)
{
    return tvtest::make_temp_dir(std::string("/tmp/tv-") + tag + "-");
}

void remove_tree(const std::string &path)
{
    if (path.rfind("/tmp/tv-", 0) != 0)
        return;
    std::string cmd = "rm -rf '" + path + "'";
    (void)system(cmd.c_str());
}

/* child_env - the environment with the changes. */
static std::vector<std::string> child_env(const std::map<std::string, std::string> &env)
{
    std::vector<std::string> out;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        if (!env.count(key))
            out.push_back(entry);
    }
    for (auto &kv : env)
        if (!kv.second.empty())
            out.push_back(kv.first + "=" + kv.second);
    return out;
}

CommandResult run_command(const std::vector<std::string> &argv, const std::string &input,
                          const std::map<std::string, std::string> &env, int timeout_ms)
{
    CommandResult r;
    std::string dir = make_work_dir("cmd");
    write_text(dir + "/in", input);
    std::vector<std::string> e = child_env(env);
    tvtest::StartOptions o;
    o.input = dir + "/in";
    o.log = dir + "/out";
    o.error_log = dir + "/err";
    o.env = &e;
    pid_t pid = tvtest::start_process(argv, o);
    r.status = stop(pid, 0, timeout_ms);
    r.out = read_text(dir + "/out");
    r.err = read_text(dir + "/err");
    remove_tree(dir);
    return r;
}

CommandResult tolvane(const std::vector<std::string> &args, const std::string &input)
{
    std::vector<std::string> argv = {tolvane_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, input, {{"TOLVANE_BASE", ""}});
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &log)
{
    std::vector<std::string> e = child_env({{"TOLVANE_BASE", ""}});
    tvtest::StartOptions o;
    o.input_null = true;
    o.log = log;
    o.append_log = true;
    o.env = &e;
    return tvtest::start_process(argv, o);
}

int stop(pid_t pid, int sig, int timeout_ms)
{
    int status = 0;
    if (tvtest::stop_process(pid, sig, timeout_ms, &status) < 0)
        return -1;
    return tvtest::exit_code(status);
}

bool wait_until(const std::function<bool()> &condition, int timeout_ms)
{
    return tvtest::wait_until(condition, timeout_ms, 100);
}

void set_ini_value(const std::string &ini, const std::string &section, const std::string &key,
                   const std::string &value)
{
    std::string text = read_text(ini), out, line, current;
    std::istringstream in(text);
    bool done = false;
    auto flush_missing = [&](const std::string &leaving) {
        if (!done && leaving == section) {
            out += key + ": " + value + "\n";
            done = true;
        }
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            flush_missing(current);
            current = line.substr(1, line.find(']') - 1);
        } else if (current == section && line.rfind(key + ":", 0) == 0) {
            if (!done)
                out += key + ": " + value + "\n";
            done = true;
            continue;
        }
        out += line + "\n";
    }
    flush_missing(current);
    write_text(ini, out);
}

bool port_free(const char *addr, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    bool in_use = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return !in_use;
}
