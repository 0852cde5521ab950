// Process, file and wait helpers the test harnesses share: start a process
// with its output in a log file and stop it by its PID (a signal, a bounded
// wait, then SIGKILL), run a command to its end within a time limit, wait for
// a condition or a TCP port on a loopback address within a bound, whole files,
// temporary directories, and the source and bin directories ctest names.
// Serves the integration, end-to-end and unit test harnesses under tests/.
// Nothing here throws or exits the test process; every wait is bounded.
#ifndef TV_TESTS_SUPPORT_PROCESS_HELPERS_H
#define TV_TESTS_SUPPORT_PROCESS_HELPERS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tvtest {

// How start_process sets up the child.
struct StartOptions {
    std::string log;              // stdout and stderr go here; "" = /dev/null
    bool append_log = false;      // open the log with O_APPEND instead of O_TRUNC
    std::string input;            // stdin comes from this file; "" = inherited
    bool input_null = false;      // stdin from /dev/null (when input is "")
    std::string error_log;        // stderr apart from stdout (truncated); "" = with the log
    bool search_path = false;     // execvp (PATH lookup) instead of execv
    bool die_with_parent = false; // PR_SET_PDEATHSIG SIGTERM: never outlive the test
    const std::vector<std::string> *env = nullptr; // the child's whole environment; null = ours
    int open_fail_exit = -1; // exit code when a file cannot be opened; -1 = go on regardless
};

// start_process - fork and exec argv (argv[0] the program) as options say; the
// child's PID, or -1 when fork failed. A failed exec ends the child with 127.
pid_t start_process(const std::vector<std::string> &argv, const StartOptions &options = {});

// wait_process - reap pid within timeout_ms, looking every poll_ms; 1 when it
// ended (*status set), 0 when it still runs, -1 when waitpid failed.
int wait_process(pid_t pid, int timeout_ms, int *status, int poll_ms = 20);

// exit_code - the exit code of a wait status, or 128 + signal, or -1.
int exit_code(int status);

// stop_process - send sig (0 = none, only wait), wait at most timeout_ms, then
// SIGKILL and reap. 1 when it ended within the wait, 0 when it was killed, -1
// when waitpid failed (nothing more is done then); *status set when reaped.
int stop_process(pid_t pid, int sig, int timeout_ms, int *status = nullptr, int poll_ms = 20);

// run_process - start argv and wait for its end within timeout_ms (SIGKILL and
// reap after). true when it ended by itself (*status set); false on a failed
// fork or the time limit.
bool run_process(const std::vector<std::string> &argv, const StartOptions &options, int timeout_ms,
                 int *status, int poll_ms = 20);

// wait_until - true as soon as condition() holds, looking every poll_ms for at
// most timeout_ms; one last look at the end.
bool wait_until(const std::function<bool()> &condition, int timeout_ms, int poll_ms = 100);

// wait_for_port - whether a TCP connection to address:port succeeds within
// seconds (a try every 50 ms).
bool wait_for_port(const char *address, int port, double seconds);

// read_file - a whole file as bytes ("" when missing).
std::string read_file(const std::string &path);
// write_file - a whole file, truncated first; false when it could not be written.
bool write_file(const std::string &path, const std::string &bytes);

// kLoopbackExchangers - the access-list entry that names the test servers on
// loopback (127.0.0.0/8): without it the module refuses a domain whose mail
// exchanger is a loopback address as misconfigured. Lookups take the first
// entry that matches, so it stands after a test's own entries.
inline const char kLoopbackExchangers[] = "127.0.0.*,0,test servers on loopback\r\n";
// name_loopback_exchangers - append that entry to the access list at acl_path
// (made when missing); false when it could not be written.
bool name_loopback_exchangers(const std::string &acl_path);

// make_temp_dir - a fresh private directory named prefix + six random
// characters (prefix includes the parent, e.g. "/tmp/tv-dns-"); "" on failure.
std::string make_temp_dir(const std::string &prefix);
// remove_tree - path and everything below it; nothing when path is "" or gone.
void remove_tree(const std::string &path);

// env_dir - the variable's value, or fallback when unset or empty.
std::string env_dir(const char *name, const std::string &fallback);
// source_dir / bin_dir - TV_SOURCE_DIR / TV_BIN_DIR, or fallback.
std::string source_dir(const std::string &fallback = ".");
std::string bin_dir(const std::string &fallback = ".");

} // namespace tvtest

#endif
