/*
 * openssl_peer_test.cpp - the session library's TLS against a TLS server that
 * is not ours: the openssl command's s_server in its reversing echo mode,
 * started on loopback with a certificate made at test time and stopped by its
 * process id. The connection is TLS from its first byte, so tcp_starttls runs
 * straight after the connect.
 *
 * The test process runs under an OpenSSL configuration that puts the slow
 * groups first (as some machines' defaults do), installed before anything
 * loads OpenSSL: the library's own choice of groups must win over it.
 */
#include "tests/integration/tcpip/tcpip_fixture.h"
#include "tests/support/process_helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

extern char **environ;

namespace {

/* install_slow_machine_defaults - OPENSSL_CONF naming P-384 first for every
 * context, as a machine's system-wide configuration may; removed at exit. */
bool install_slow_machine_defaults()
{
    static std::string path = std::filesystem::temp_directory_path() /
                              ("tv-openssl-" + std::to_string(getpid()) + ".cnf");
    std::ofstream(path) << "openssl_conf = tv_conf\n"
                           "[tv_conf]\nssl_conf = tv_ssl\n"
                           "[tv_ssl]\nsystem_default = tv_default\n"
                           "[tv_default]\nGroups = P-384:P-521:P-256:X25519\n";
    atexit([] { std::filesystem::remove(path); });
    return setenv("OPENSSL_CONF", path.c_str(), 1) == 0;
}
const bool g_slow_defaults_installed = install_slow_machine_defaults();

/* OpensslServer - an s_server child process and the pipe of its output. */
struct OpensslServer {
    pid_t pid = -1;
    int out = -1;
    std::string output;

    /* start - spawn it and wait (at most 10 s) until it accepts connections. */
    bool start(const std::string &dir, int port, const char *groups = "X25519:P-256")
    {
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0)
            return false;
        std::string accept = std::string(kServerAddress) + ":" + std::to_string(port);
        std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
        const char *argv[] = {"openssl", "s_server",   "-4",       "-accept",   accept.c_str(),
                              "-cert",   cert.c_str(), "-key",     key.c_str(), "-rev",
                              "-groups", groups,       "-naccept", "1",         nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, (char *const *)argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_fds[1]);
        out = pipe_fds[0];
        if (rc != 0) {
            pid = -1;
            return false;
        }
        return read_until("ACCEPT", 10000);
    }

    /* read_until - collect its output until text shows (or time_ms pass). */
    bool read_until(const char *text, int time_ms)
    {
        auto start = std::chrono::steady_clock::now();
        while (output.find(text) == std::string::npos) {
            int left = time_ms - (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
            struct pollfd p = {out, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return false;
            char chunk[4096];
            ssize_t n = read(out, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            output.append(chunk, (size_t)n);
        }
        return true;
    }

    /* stop - end the child we started, by its id, and reap it (SIGKILL after 5 s). */
    void stop()
    {
        if (pid > 0) {
            tvtest::stop_process(pid, SIGTERM, 5000);
            pid = -1;
        }
        if (out >= 0)
            close(out);
        out = -1;
    }

    ~OpensslServer() { stop(); }
};

TEST_F(TcpipTest, TlsWithTheOpensslServer)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/cert.pem") << peer_certificate_pem();
    std::ofstream(dir + "/key.pem") << peer_key_pem();
    std::filesystem::permissions(dir + "/key.pem", std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write);
    int port = unused_port(kServerAddress, 21600, 21699);
    ASSERT_NE(port, 0);

    OpensslServer server;
    if (!server.start(dir, port)) {
        server.stop();
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "openssl s_server did not start: " << server.output;
    }
    ASSERT_EQ(tcp_open_connection(kServerAddress, port, session), 1);
    ASSERT_EQ(tcp_starttls(session, 0, 0, 0), 1);
    EXPECT_EQ(tcp_is_secure(session), 1);
    EXPECT_EQ(tcp_bputs(0, session, "hello tolvane\n"), 14);
    EXPECT_EQ(gets(), "enavlot olleh\n");
    EXPECT_EQ(tcp_bprintf(0, session, "%s\n", "second line"), 12);
    EXPECT_EQ(gets(), "enil dnoces\n");
    EXPECT_EQ(tcp_close_connection(session), 1);

    EXPECT_TRUE(server.read_until("CONNECTION CLOSED", 5000)) << server.output;
    EXPECT_NE(server.output.find("Protocol version: TLSv1."), std::string::npos) << server.output;
    server.stop();
    std::filesystem::remove_all(dir);
}

TEST_F(TcpipTest, TlsKeyExchangeIsX25519WhateverTheMachinePrefers)
{
    ASSERT_TRUE(g_slow_defaults_installed);
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    std::string logs = dir + "/logs";
    std::filesystem::create_directory(logs);
    ASSERT_EQ(tcp_set_global_logging(instance, logs.c_str(), "TE", 1), 1);
    std::ofstream(dir + "/cert.pem") << peer_certificate_pem();
    std::ofstream(dir + "/key.pem") << peer_key_pem();
    std::filesystem::permissions(dir + "/key.pem", std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write);
    int port = unused_port(kServerAddress, 21600, 21699);
    ASSERT_NE(port, 0);

    /* the server offers every group and prefers the slow ones */
    OpensslServer server;
    if (!server.start(dir, port, "P-384:P-521:P-256:X25519")) {
        server.stop();
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "openssl s_server did not start: " << server.output;
    }
    ASSERT_EQ(tcp_open_connection(kServerAddress, port, session), 1);
    ASSERT_EQ(tcp_starttls(session, 0, 0, 0), 1);
    EXPECT_EQ(tcp_bputs(0, session, "ab\n"), 3);
    EXPECT_EQ(gets(), "ba\n");
    EXPECT_EQ(tcp_close_connection(session), 1);
    server.stop();

    auto files = list_files(logs);
    ASSERT_EQ(files.size(), 1u);
    std::string log = read_file(logs + "/" + files[0]);
    EXPECT_NE(log.find("key exchange x25519,"), std::string::npos) << log;
    std::filesystem::remove_all(dir);
}

} // namespace
