// The shared process, file and wait helpers of the tests; see process_helpers.h.
#include "tests/support/process_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tvtest {

namespace {

using Clock = std::chrono::steady_clock;

// exec_child - in the child: the descriptors, then the program; never returns.
[[noreturn]] void exec_child(const std::vector<std::string> &argv, const StartOptions &o)
{
    if (o.die_with_parent)
        prctl(PR_SET_PDEATHSIG, SIGTERM);
    int in = -1;
    if (!o.input.empty())
        in = open(o.input.c_str(), O_RDONLY);
    else if (o.input_null)
        in = open("/dev/null", O_RDONLY);
    // in is -1 both when no input was asked for and when open failed; want_in keeps the two apart
    // for the check below.
    bool want_in = !o.input.empty() || o.input_null;
    int flags = O_WRONLY | O_CREAT | (o.append_log ? O_APPEND : O_TRUNC);
    int out = o.log.empty() ? open("/dev/null", O_WRONLY) : open(o.log.c_str(), flags, 0600);
    // Sharing one descriptor gives stdout and stderr a common file offset, so neither overwrites
    // the other in the log.
    int err =
        o.error_log.empty() ? out : open(o.error_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // With the default of -1 the child goes on, and a stream whose file did not open keeps the
    // descriptor it inherited.
    if (o.open_fail_exit >= 0 && ((want_in && in < 0) || out < 0 || err < 0))
        _exit(o.open_fail_exit);
    if (in >= 0)
        dup2(in, 0);
    if (out >= 0)
        dup2(out, 1);
    if (err >= 0)
        dup2(err, 2);
    std::vector<char *> args;
    // The pointers lead into argv's own strings, which stay alive until exec replaces the process.
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    if (o.env) {
        std::vector<char *> envp;
        for (const std::string &e : *o.env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        // execvpe looks the program up in the PATH of this process, not in the PATH inside envp.
        if (o.search_path)
            execvpe(args[0], args.data(), envp.data());
        else
            execve(args[0], args.data(), envp.data());
    } else if (o.search_path) {
        execvp(args[0], args.data());
    } else {
        execv(args[0], args.data());
    }
    // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
    // would run and flush a second time.
    _exit(127);
}

} // namespace

pid_t start_process(const std::vector<std::string> &argv, const StartOptions &options)
{
    if (argv.empty())
        return -1;
    // A parent learns of a failed exec only by waiting, as exit code 127; the PID returned is
    // valid all the same.
    pid_t pid = fork();
    if (pid == 0)
        exec_child(argv, options);
    return pid;
}

int wait_process(pid_t pid, int timeout_ms, int *status, int poll_ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int st = 0;
        // WNOHANG returns 0 while the child runs. The look comes before the time check, so a
        // timeout_ms of 0 still looks once.
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            if (status)
                *status = st;
            return 1;
        }
        if (r < 0)
            return -1;
        if (Clock::now() >= end)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
}

int exit_code(int status)
{
    // For example, exit(3) gives 3 and a death by SIGKILL, signal 9, gives 137, as shells report
    // it.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

int stop_process(pid_t pid, int sig, int timeout_ms, int *status, int poll_ms)
{
    // kill treats 0 and negative numbers as process groups or as everything it may signal, so such
    // PIDs must never reach it.
    if (pid <= 0)
        return -1;
    if (sig)
        kill(pid, sig);
    int st = 0;
    int r = wait_process(pid, timeout_ms, &st, poll_ms);
    if (r == 0) {
        kill(pid, SIGKILL);
        // This wait may block, because SIGKILL cannot be caught; r stays 0 to tell the caller that
        // force was needed.
        waitpid(pid, &st, 0);
    }
    if (status && r >= 0)
        *status = st;
    return r;
}

bool run_process(const std::vector<std::string> &argv, const StartOptions &options, int timeout_ms,
                 int *status, int poll_ms)
{
    pid_t pid = start_process(argv, options);
    if (pid < 0)
        return false;
    int st = 0;
    // A failed wait is treated like the time limit: the child is killed and the caller's status
    // stays untouched.
    if (wait_process(pid, timeout_ms, &st, poll_ms) != 1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return false;
    }
    if (status)
        *status = st;
    return true;
}

bool wait_until(const std::function<bool()> &condition, int timeout_ms, int poll_ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    // This look catches a condition that came true during the last sleep, and is the only one when
    // timeout_ms is 0.
    return condition();
}

bool wait_for_port(const char *address, int port, double seconds)
{
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        // Each try takes a new socket, because the state of one whose connect failed is
        // unspecified. The address must be dotted IPv4 text, not a host name.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (fd >= 0)
            close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out << bytes;
    // Flushing here brings a late write error, such as a full disk, into the result; the
    // destructor would swallow it.
    return static_cast<bool>(out.flush());
}

bool name_loopback_exchangers(const std::string &acl_path)
{
    // The old content is read before write_file truncates the file, and a missing file counts as
    // empty.
    return write_file(acl_path, read_file(acl_path) + kLoopbackExchangers);
}

std::string make_temp_dir(const std::string &prefix)
{
    std::string pattern = prefix + "XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer ending in
    // NUL.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

void remove_tree(const std::string &path)
{
    if (path.empty())
        return;
    std::error_code ignored;
    // The overload with an error code does not throw on a file system error, so clean-up cannot
    // end the test.
    std::filesystem::remove_all(path, ignored);
}

std::string env_dir(const char *name, const std::string &fallback)
{
    const char *v = getenv(name);
    return v && *v ? std::string(v) : fallback;
}

std::string source_dir(const std::string &fallback)
{
    return env_dir("TV_SOURCE_DIR", fallback);
}

std::string bin_dir(const std::string &fallback)
{
    return env_dir("TV_BIN_DIR", fallback);
}

} // namespace tvtest
