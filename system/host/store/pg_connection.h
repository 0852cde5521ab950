/*
 * pg_connection.h - a thin RAII layer over libpq for the PostgreSQL queue
 * store: one connection with its statements prepared once and kept, a result
 * that frees itself, the values of a statement (always bound as parameters: no
 * text from outside ever becomes SQL), array literals for statements that take
 * many rows at once, and a transaction that rolls back unless it commits.
 *
 * Commits do not wait for the server's disk unless a transaction asks for it
 * (Commit::Durable). A connection is used by one thread at a time (the store's pool hands it
 * out). Nothing throws; failures are results that say whether the connection
 * itself was lost (lost()), which the store treats as "the database is away".
 *
 * Every wait is bounded: connecting by the conninfo's connect_timeout, each
 * statement by the server's statement_timeout, and every round trip by the
 * connection's answer wait on its socket (a server that accepted the
 * connection and then answers nothing, or a network that swallows every
 * byte, is given up after it: the connection closes and counts as lost).
 */
#ifndef TV_SYSTEM_HOST_STORE_PG_CONNECTION_H
#define TV_SYSTEM_HOST_STORE_PG_CONNECTION_H

#include <cstdint>
#include <libpq-fe.h>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvane::host {

/* PgResult - the result of one statement, freed with it. */
class PgResult {
public:
    PgResult() = default;
    explicit PgResult(PGresult *result) : result_(result) {}
    ~PgResult() { PQclear(result_); }
    PgResult(PgResult &&other) noexcept : result_(other.result_) { other.result_ = nullptr; }
    PgResult &operator=(PgResult &&other) noexcept;
    PgResult(const PgResult &) = delete;
    PgResult &operator=(const PgResult &) = delete;

    /* ok - the statement ran (with or without rows). */
    bool ok() const;
    int rows() const { return result_ ? PQntuples(result_) : 0; }
    bool is_null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
    int64_t i64(int row, int column) const;
    std::string text(int row, int column) const;
    /* bytes - a value as it came (a bytea of a binary result). */
    std::string bytes(int row, int column) const;
    /* affected - rows an INSERT, UPDATE or DELETE touched. */
    int64_t affected() const;
    /* sqlstate - the five-character error code, "" when none. */
    std::string sqlstate() const;
    std::string error() const;

private:
    PGresult *result_ = nullptr;
};

/* PgValues - the parameters of one statement, in their order ($1, $2, ...);
 * a plain value, copied and moved as one. */
class PgValues {
public:
    PgValues &add(int64_t value);
    PgValues &add(const std::string &value);
    /* add_bytes - a bytea value, sent in binary. */
    PgValues &add_bytes(const char *data, size_t size);
    /* add_null - SQL NULL. */
    PgValues &add_null();
    int count() const { return (int)values_.size(); }

private:
    friend class PgConnection;
    /* Bound - the arrays libpq takes, pointing into the values. */
    struct Bound {
        std::vector<const char *> pointers;
        std::vector<int> lengths, formats;
    };
    Bound bound() const;
    std::vector<std::string> values_;
    std::vector<bool> null_, binary_;
};

/* text_array / number_array - a PostgreSQL array literal ({"a","b"}, {1,2})
 * for a parameter cast to text[] or bigint[]; a number array may hold NULLs
 * where has[i] is false. */
std::string text_array(const std::vector<std::string> &values);
std::string number_array(const std::vector<int64_t> &values,
                         const std::vector<bool> *has = nullptr);

/* How a transaction's commit waits: Durable ones only return once the server
 * wrote them to its disk (synchronous commit); the connection's default is
 * not to wait, for what a crash of the server may only make happen again
 * (a release, a count). */
enum class Commit { Durable, Relaxed };

class PgConnection {
public:
    PgConnection() = default;
    ~PgConnection() { close(); }
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    /* open - connect with the conninfo text or URL; every statement is
     * bounded to answer_wait_ms on the server and every round trip to a
     * little more on the socket; 0 with *error. */
    int open(const std::string &conninfo, int64_t answer_wait_ms, std::string *error);
    /* set_answer_wait - another bound for the statements from now on (a
     * schema migration may take longer than a queue's statements); false
     * when the server did not take it. */
    bool set_answer_wait(int64_t wait_ms);
    int64_t answer_wait() const { return answer_wait_ms_; }
    void close();
    bool is_open() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }
    /* exec - statements without values (schema, transaction control). */
    PgResult exec(const char *sql);
    /* run - a statement with values, prepared on its first use on this
     * connection and kept; results in text form. */
    PgResult run(const char *sql, const PgValues &values);
    /* run_binary - the same with results in binary form (bytea read raw). */
    PgResult run_binary(const char *sql, const PgValues &values);
    /* run_together - statements sent at once and answered in one round trip
     * (libpq's pipeline): they run in one transaction of their own, which
     * commits when all of them ran and rolls back at the first that fails (the
     * later ones are not run). One result per statement; ok() tells which ran.
     * A step whose index binary holds true answers in binary form; with
     * Commit::Durable the commit returns once the server's disk has it. */
    std::vector<PgResult> run_together(const std::vector<std::pair<const char *, PgValues>> &steps,
                                       const std::vector<bool> &binary = {},
                                       Commit commit = Commit::Relaxed);
    /* wait_for_notices - wait up to timeout_ms for notifications of channels
     * this connection LISTENs to; the number that came, -1 when the
     * connection broke. */
    int wait_for_notices(int timeout_ms);
    /* lost - the connection broke (the server went away or restarts). */
    bool lost() const;
    /* error_text - the connection's last error, one line. */
    std::string error_text() const;

private:
    PgResult run_format(const char *sql, const PgValues &values, int result_format);
    /* answer - the result of what was sent, read within the answer wait
     * (the last one, or the first that failed); answered - wait until a
     * result can be read without blocking, false when the wait ran out or
     * the connection broke (it is then closed: lost() holds). */
    PgResult answer();
    bool answered(int64_t deadline_ms);
    int64_t deadline() const;
    /* give_up - close the connection for why (error_text tells it). */
    void give_up(const std::string &why);
    /* prepared_name - the kept statement of sql, prepared now when new; "" when
     * preparing failed. */
    std::string prepared_name(const char *sql);
    PGconn *conn_ = nullptr;
    int64_t answer_wait_ms_ = 30000;
    std::string given_up_; /* why the connection was closed by a bound */
    std::unordered_map<std::string, std::string> prepared_; /* SQL text -> statement name */
};

/* PgTransaction - BEGIN, rolled back unless committed. */
class PgTransaction {
public:
    PgTransaction(PgConnection &connection, Commit commit);
    ~PgTransaction();
    PgTransaction(const PgTransaction &) = delete;
    PgTransaction &operator=(const PgTransaction &) = delete;
    bool is_open() const { return open_; }
    bool commit();

private:
    PgConnection &connection_;
    bool open_ = false;
};

/* queue_url_problem - why a QUEUE_DATABASE value cannot be used, or "": it
 * must be a postgresql:// (or postgres://) URL that libpq takes, and it must
 * not hold a password (that comes from PGPASSFILE, ~/.pgpass, a passfile=
 * parameter or PGPASSWORD). */
std::string queue_url_problem(const std::string &url);

/* queue_url_shown - the URL for logs and messages, without any user
 * information beyond the user name. */
std::string queue_url_shown(const std::string &url);

} // namespace tolvane::host

#endif
