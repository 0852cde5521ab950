// pg_server.cpp - the tests' private PostgreSQL server (pg_server.h): the
// newest installed server programs, initdb with trust for local users only,
// the server started through setpriv as postgres when we are root (so its PID
// is our child's), readiness by libpq's ping, and statements through libpq.
#include "tests/support/pg_server.h"

#include <dirent.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include "tests/support/process_helpers.h"

namespace tvtest {

// server_bin - /usr/lib/postgresql/N/bin of the highest N installed, or "".
static std::string server_bin()
{
    std::string best;
    // Starts below any value atoi can give for a directory entry here. "." and ".." read as 0 and
    // pass the version test, but fail the access test because they have no bin/postgres.
    int best_version = -1;
    if (DIR *d = opendir("/usr/lib/postgresql")) {
        while (struct dirent *e = readdir(d)) {
            int v = atoi(e->d_name);
            std::string bin = std::string("/usr/lib/postgresql/") + e->d_name + "/bin";
            // Versions compare as numbers, so 15 beats 9, which text order would reverse. A folder
            // without an executable postgres, such as one holding client programs alone, is passed
            // over.
            if (v > best_version && access((bin + "/postgres").c_str(), X_OK) == 0) {
                best_version = v;
                best = bin;
            }
        }
        closedir(d);
    }
    return best;
}

// owned_by_postgres - the path belongs to postgres when we are root.
static bool give_to_postgres(const std::string &path)
{
    if (geteuid() != 0)
        return true;
    struct passwd *pw = getpwnam("postgres");
    return pw && chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

// Builds the program's path and nothing more; the change of user happens in argv_as_postgres. bin_
// must be set first, which start() does.
std::string PgServer::as_postgres(const std::string &program) const
{
    return bin_ + "/" + program;
}

// argv_as_postgres - argv run as postgres (through setpriv) when we are root.
static std::vector<std::string> argv_as_postgres(std::vector<std::string> argv)
{
    if (geteuid() != 0)
        return argv;
    // The "--" ends setpriv's own options, so that -D and the rest reach the server program.
    std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres",
                                    "--init-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// Returns "" on success, otherwise the reason as text. A call while pid_ is set changes nothing.
std::string PgServer::start()
{
    if (pid_ > 0)
        return "";
    if (bin_.empty())
        bin_ = server_bin();
    if (bin_.empty())
        return "no PostgreSQL server under /usr/lib/postgresql (Debian package postgresql)";
    // The cluster is made once per object: a start after stop() finds dir_ set, skips initdb and
    // serves the same databases again.
    if (dir_.empty()) {
        dir_ = make_temp_dir("/tmp/tv-pg-");
        if (dir_.empty())
            return "cannot make a folder for the server";
        // When root made this folder, postgres must still be able to pass through it to data and
        // sock, which stay 0700.
        chmod(dir_.c_str(), 0755);
        for (const char *sub : {"/data", "/sock"}) {
            std::string p = dir_ + sub;
            if (mkdir(p.c_str(), 0700) != 0 || !give_to_postgres(p))
                return "cannot prepare " + p;
        }
        int status = 0;
        StartOptions o;
        o.log = dir_ + "/initdb.log";
        std::vector<std::string> argv =
            argv_as_postgres({as_postgres("initdb"), "-D", dir_ + "/data", "-A", "trust", "-U",
                              "postgres", "-E", "UTF8", "--locale=C", "--no-sync"});
        if (!run_process(argv, o, 120000, &status) || exit_code(status) != 0)
            return "initdb failed: " + read_file(dir_ + "/initdb.log");
    }
    StartOptions o;
    o.log = dir_ + "/server.log";
    // A restart adds to the same file, so log() covers the earlier runs too.
    o.append_log = true;
    o.die_with_parent = true;
    o.input_null = true;
    std::vector<std::string> argv =
        argv_as_postgres({as_postgres("postgres"), "-D", dir_ + "/data", "-k", dir_ + "/sock", "-p",
                          std::to_string(port_), "-h", address_, "-c", "max_connections=200", "-c",
                          "shared_buffers=64MB", "-c", "log_min_messages=warning"});
    pid_ = start_process(argv, o);
    if (pid_ <= 0)
        return "cannot start the server";
    std::string ping =
        "host=" + address_ + " port=" + std::to_string(port_) + " user=postgres dbname=postgres";
    // The wait ends on either of two outcomes: the server answers, or the child has already
    // exited. The second sets pid_ to -1, which the test below uses to tell them apart; without it
    // a server that died at once would be pinged until the time ran out.
    bool up = wait_until(
        [&] {
            int status = 0;
            if (wait_process(pid_, 0, &status) == 1) {
                pid_ = -1;
                return true;
            }
            return PQping(ping.c_str()) == PQPING_OK;
        },
        60000, 50);
    if (!up || pid_ <= 0) {
        stop();
        return "the server did not come up: " + log();
    }
    return "";
}

PgServer::~PgServer()
{
    stop();
    if (!dir_.empty())
        remove_tree(dir_);
}

void PgServer::stop()
{
    if (pid_ <= 0)
        return;
    // SIGINT: fast shutdown (sessions end, everything committed stays)
    stop_process(pid_, SIGINT, 30000);
    // Forgetting the PID makes a second stop(), such as the destructor's, do nothing, and lets
    // start() launch a new server.
    pid_ = -1;
}

std::string PgServer::url(const std::string &database) const
{
    return "postgresql://postgres@" + address_ + ":" + std::to_string(port_) + "/" + database;
}

std::string PgServer::exec(const std::string &database, const std::string &sql)
{
    // libpq hands back a connection object even when connecting fails; it carries the error text
    // and still needs PQfinish.
    PGconn *c = PQconnectdb(url(database).c_str());
    std::string error;
    if (PQstatus(c) != CONNECTION_OK) {
        error = PQerrorMessage(c);
    } else {
        // Replaces libpq's default of printing notices to stderr.
        PQsetNoticeProcessor(
            c, [](void *, const char *) {}, nullptr);
        PGresult *r = PQexec(c, sql.c_str());
        ExecStatusType s = PQresultStatus(r);
        if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
            error = PQresultErrorMessage(r);
        // The error text was copied into a std::string above, because clearing the result frees
        // libpq's own copy.
        PQclear(r);
    }
    PQfinish(c);
    return error;
}

std::string PgServer::create_database(const std::string &name)
{
    // The quotes keep upper case and hyphens in the name; the name itself must hold no double
    // quote.
    return exec("postgres", "CREATE DATABASE \"" + name + "\"");
}

std::string PgServer::log() const
{
    return read_file(dir_ + "/server.log");
}

} // namespace tvtest
