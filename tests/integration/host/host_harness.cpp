/*
 * host_harness.cpp - see host_harness.h.
 */
#include "host_harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

/* The build's own directories serve when the test runs outside ctest. */
std::string tolvane_path(void)
{
    const char *bin = getenv("TV_BIN_DIR");
    return std::string(bin && *bin ? bin : TV_BUILT_BIN_DIR) + "/tolvane";
}

std::string source_dir(void)
{
    const char *src = getenv("TV_SOURCE_DIR");
    return src && *src ? src : TV_BUILT_SOURCE_DIR;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string make_work_dir(const char *tag)
{
    std::string pattern = std::string("/tmp/tv-") + tag + "-XXXXXX";
    std::vector<char> p(pattern.begin(), pattern.end());
    p.push_back(0);
    return mkdtemp(p.data()) ? std::string(p.data()) : std::string();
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

/* exec_child - in the child: outputs, input and the program. */
static void exec_child(const std::vector<std::string> &argv, int in_fd, int out_fd, int err_fd,
                       const std::vector<std::string> &env)
{
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
}

static int decode_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

CommandResult run_command(const std::vector<std::string> &argv, const std::string &input,
                          const std::map<std::string, std::string> &env, int timeout_ms)
{
    CommandResult r;
    std::string dir = make_work_dir("cmd");
    write_text(dir + "/in", input);
    int in_fd = open((dir + "/in").c_str(), O_RDONLY);
    int out_fd = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> e = child_env(env);
    pid_t pid = fork();
    if (pid == 0)
        exec_child(argv, in_fd, out_fd, err_fd, e);
    close(in_fd);
    close(out_fd);
    close(err_fd);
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
    int in_fd = open("/dev/null", O_RDONLY);
    int out_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = fork();
    if (pid == 0)
        exec_child(argv, in_fd, out_fd, out_fd, e);
    close(in_fd);
    close(out_fd);
    return pid;
}

int stop(pid_t pid, int sig, int timeout_ms)
{
    if (pid <= 0)
        return -1;
    if (sig)
        kill(pid, sig);
    int status = 0;
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return decode_status(status);
        if (r < 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return decode_status(status);
}

bool wait_until(const std::function<bool()> &condition, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 100) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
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
