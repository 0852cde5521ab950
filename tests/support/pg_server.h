// pg_server.h - a private PostgreSQL server for the tests, on a loopback
// address and a port of the test's own: initdb into a fresh folder, the
// server run as the unprivileged user postgres when the tests run as root
// (the server refuses root), databases made on it, a restart, and the stop by
// the server's PID, the folder removed at the end. Serves the queue store suite and the cluster tests.
// Every wait is bounded; nothing here throws.
#ifndef TV_TESTS_SUPPORT_PG_SERVER_H
#define TV_TESTS_SUPPORT_PG_SERVER_H

#include <sys/types.h>

#include <string>
#include <utility>

namespace tvtest {

class PgServer {
public:
    explicit PgServer(int port, std::string address = "127.0.0.1")
        : port_(port), address_(std::move(address))
    {
    }
    // the server stopped and its folder removed (about 100 MB each)
    ~PgServer();
    PgServer(const PgServer &) = delete;
    PgServer &operator=(const PgServer &) = delete;

    // start - initdb (once) and the server; "" when it answers, else why not.
    std::string start();
    // stop - a fast shutdown by the server's PID, SIGKILL after a bounded wait.
    void stop();
    // restart - stop, then start on the same data.
    std::string restart()
    {
        stop();
        return start();
    }
    // create_database - a new empty database; "" or why not.
    std::string create_database(const std::string &name);
    // exec - one statement as the superuser on database; "" or the error.
    std::string exec(const std::string &database, const std::string &sql);
    // url - the URL of a database on this server (no password: trust).
    std::string url(const std::string &database) const;
    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    const std::string &dir() const { return dir_; }
    // log - what the server wrote.
    std::string log() const;

private:
    std::string as_postgres(const std::string &program) const;
    int port_;
    std::string address_, dir_, bin_;
    pid_t pid_ = -1;
};

} // namespace tvtest

#endif
