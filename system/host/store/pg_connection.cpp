/*
 * pg_connection.cpp - the libpq layer of the PostgreSQL queue store
 * (pg_connection.h): connecting, statements prepared once per connection,
 * bound values, results, array literals, transactions, and the checks of a
 * QUEUE_DATABASE URL. Failures of statements are written to the host's log,
 * except those of a lost connection, which the store reports once.
 *
 * Statements are sent and answered through libpq's asynchronous calls on a
 * non-blocking socket, so that each round trip waits in poll() against a
 * deadline: a connection whose peer stopped answering (the server hangs, or
 * the network holds every byte while the peer's side still acknowledges it)
 * is given up after the answer wait instead of blocking its thread for ever.
 */
#include "system/host/store/pg_connection.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <poll.h>

#include "system/host/services/host_log.h"
#include "system/host/util/clock.h"

namespace tolvane::host {

/* ---- results ---- */

PgResult &PgResult::operator=(PgResult &&other) noexcept
{
    if (this != &other) {
        PQclear(result_);
        result_ = other.result_;
        other.result_ = nullptr;
    }
    return *this;
}

bool PgResult::ok() const
{
    if (!result_)
        return false;
    ExecStatusType s = PQresultStatus(result_);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

int64_t PgResult::i64(int row, int column) const
{
    if (!result_ || row >= rows() || PQgetisnull(result_, row, column))
        return 0;
    return strtoll(PQgetvalue(result_, row, column), nullptr, 10);
}

std::string PgResult::text(int row, int column) const
{
    if (!result_ || row >= rows())
        return "";
    return std::string(PQgetvalue(result_, row, column), (size_t)PQgetlength(result_, row, column));
}

std::string PgResult::bytes(int row, int column) const
{
    return text(row, column);
}

int64_t PgResult::affected() const
{
    if (!result_)
        return 0;
    return strtoll(PQcmdTuples(result_), nullptr, 10);
}

std::string PgResult::sqlstate() const
{
    const char *s = result_ ? PQresultErrorField(result_, PG_DIAG_SQLSTATE) : nullptr;
    return s ? s : "";
}

std::string PgResult::error() const
{
    std::string e = result_ ? PQresultErrorMessage(result_) : "no result";
    while (!e.empty() && (e.back() == '\n' || e.back() == ' '))
        e.pop_back();
    return e;
}

/* ---- values ---- */

PgValues &PgValues::add(int64_t value)
{
    return add(std::to_string(value));
}

PgValues &PgValues::add(const std::string &value)
{
    values_.push_back(value);
    null_.push_back(false);
    binary_.push_back(false);
    return *this;
}

PgValues &PgValues::add_bytes(const char *data, size_t size)
{
    values_.emplace_back(data, size);
    null_.push_back(false);
    binary_.push_back(true);
    return *this;
}

PgValues &PgValues::add_null()
{
    values_.emplace_back();
    null_.push_back(true);
    binary_.push_back(false);
    return *this;
}

/* bound - pointers, lengths and formats for libpq, valid while the values are. */
PgValues::Bound PgValues::bound() const
{
    Bound b;
    for (size_t i = 0; i < values_.size(); i++) {
        b.pointers.push_back(null_[i] ? nullptr : values_[i].data());
        b.lengths.push_back((int)values_[i].size());
        b.formats.push_back(binary_[i] ? 1 : 0);
    }
    return b;
}

/* text_array - every element quoted, '"' and '\' escaped. */
std::string text_array(const std::vector<std::string> &values)
{
    std::string out = "{";
    for (size_t i = 0; i < values.size(); i++) {
        if (i)
            out += ',';
        out += '"';
        for (char c : values[i]) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

/* number_array - decimal elements, NULL where a value is missing. */
std::string number_array(const std::vector<int64_t> &values, const std::vector<bool> *has)
{
    std::string out = "{";
    for (size_t i = 0; i < values.size(); i++) {
        if (i)
            out += ',';
        out += has && !(*has)[i] ? "NULL" : std::to_string(values[i]);
    }
    return out + "}";
}

/* ---- the connection ---- */

/* SOCKET_MARGIN_MS - how much longer the socket waits for an answer than the
 * server lets a statement run, so that a statement that is merely slow ends
 * in the server's own error and the connection stays. */
static const int64_t SOCKET_MARGIN_MS = 2000;

/* open - connect (bounded by connect_timeout), make the socket non-blocking
 * and set the session: commits wait for the server's disk only where a
 * transaction asks; no statement of the store is worth compiling to machine
 * code (the server's JIT took tens of milliseconds for statements that run in
 * a fraction of one); statements and transactions left idle are bounded. */
int PgConnection::open(const std::string &conninfo, int64_t answer_wait_ms, std::string *error)
{
    close();
    given_up_.clear();
    conn_ = PQconnectdb(conninfo.c_str());
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK || PQsetnonblocking(conn_, 1) != 0) {
        *error = conn_ ? error_text() : "no memory for a database connection";
        close();
        return 0;
    }
    answer_wait_ms_ = answer_wait_ms;
    PgResult set =
        exec("SET synchronous_commit TO off; SET client_min_messages TO warning; SET jit TO off");
    if (!set.ok() || !set_answer_wait(answer_wait_ms)) {
        *error = lost() ? error_text() : set.error();
        close();
        return 0;
    }
    return 1;
}

/* set_answer_wait - statement_timeout on the server, and a session that sits
 * idle inside a transaction (its client gone quiet) is ended after as long,
 * so that the row locks it holds do not stay for ever. */
bool PgConnection::set_answer_wait(int64_t wait_ms)
{
    std::string ms = std::to_string(wait_ms);
    std::string sql = "SET statement_timeout TO " + ms +
                      "; SET idle_in_transaction_session_timeout TO " +
                      std::to_string(wait_ms + SOCKET_MARGIN_MS);
    answer_wait_ms_ = wait_ms;
    return exec(sql.c_str()).ok();
}

void PgConnection::close()
{
    if (conn_)
        PQfinish(conn_);
    conn_ = nullptr;
    prepared_.clear();
}

/* give_up - the connection goes; its error text says why from now on. */
void PgConnection::give_up(const std::string &why)
{
    close();
    given_up_ = why;
}

int64_t PgConnection::deadline() const
{
    return steady_ms() + answer_wait_ms_ + SOCKET_MARGIN_MS;
}

/* answered - send what is left of the request and read until a whole result
 * is in (PQgetResult then does not block), polling the socket; libpq's rule
 * for a non-blocking socket: while PQflush has more to send, wait for either
 * direction and read what came before flushing again. */
bool PgConnection::answered(int64_t deadline_ms)
{
    while (conn_) {
        int flushed = PQflush(conn_);
        if (flushed < 0 || PQconsumeInput(conn_) != 1) {
            give_up(error_text());
            return false;
        }
        if (flushed == 0 && !PQisBusy(conn_))
            return true;
        int64_t left = deadline_ms - steady_ms();
        if (left <= 0) {
            give_up("the queue database answered nothing for " +
                    std::to_string((answer_wait_ms_ + SOCKET_MARGIN_MS + 999) / 1000) +
                    " s (the connection is given up)");
            return false;
        }
        struct pollfd p = {PQsocket(conn_), (short)(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
        if (p.fd < 0 || (poll(&p, 1, (int)std::min<int64_t>(left, 1000)) < 0 && errno != EINTR)) {
            give_up(error_text());
            return false;
        }
    }
    return false;
}

/* answer - every result of what was sent, as PQexec gives them: the first
 * that failed, else the last. */
PgResult PgConnection::answer()
{
    PgResult kept;
    bool failed = false;
    int64_t until = deadline();
    while (answered(until)) {
        PGresult *r = PQgetResult(conn_);
        if (!r)
            return kept;
        PgResult got(r);
        if (!failed) {
            failed = !got.ok();
            kept = std::move(got);
        }
    }
    return PgResult();
}

PgResult PgConnection::exec(const char *sql)
{
    if (!conn_)
        return PgResult();
    PgResult r = PQsendQuery(conn_, sql) == 1 ? answer() : PgResult();
    if (!r.ok() && !lost())
        host_log_line("queue database: statement failed: %s", r.error().c_str());
    return r;
}

PgResult PgConnection::run(const char *sql, const PgValues &values)
{
    return run_format(sql, values, 0);
}

PgResult PgConnection::run_binary(const char *sql, const PgValues &values)
{
    return run_format(sql, values, 1);
}

/* prepared_name - prepare on first use on this connection. */
std::string PgConnection::prepared_name(const char *sql)
{
    auto it = prepared_.find(sql);
    if (it != prepared_.end())
        return it->second;
    std::string name = "tv" + std::to_string(prepared_.size() + 1);
    PgResult p = PQsendPrepare(conn_, name.c_str(), sql, 0, nullptr) == 1 ? answer() : PgResult();
    if (!p.ok()) {
        if (!lost())
            host_log_line("queue database: cannot prepare a statement: %s", p.error().c_str());
        return "";
    }
    prepared_.emplace(sql, name);
    return name;
}

/* run_format - execute the kept statement of sql. */
PgResult PgConnection::run_format(const char *sql, const PgValues &values, int result_format)
{
    if (!conn_)
        return PgResult();
    std::string name = prepared_name(sql);
    if (name.empty())
        return PgResult();
    PgValues::Bound b = values.bound();
    PgResult r = PQsendQueryPrepared(conn_, name.c_str(), values.count(), b.pointers.data(),
                                     b.lengths.data(), b.formats.data(), result_format) == 1
                     ? answer()
                     : PgResult();
    if (!r.ok() && !lost()) {
        std::string state = r.sqlstate();
        /* a lost lock race (serialization, deadlock) is retried by the caller's next pass */
        if (state != "40001" && state != "40P01" && state != "55P03")
            host_log_line("queue database: statement failed: %s", r.error().c_str());
    }
    return r;
}

/* run_together - every step sent, one sync, then every result read. */
std::vector<PgResult>
PgConnection::run_together(const std::vector<std::pair<const char *, PgValues>> &steps,
                           const std::vector<bool> &binary, Commit commit)
{
    if (commit == Commit::Durable) {
        /* the pipeline's own transaction waits for the disk at its commit */
        std::vector<std::pair<const char *, PgValues>> durable;
        durable.reserve(steps.size() + 1);
        durable.emplace_back("SELECT set_config('synchronous_commit', 'on', true)", PgValues());
        durable.insert(durable.end(), steps.begin(), steps.end());
        std::vector<bool> shifted;
        if (!binary.empty()) {
            shifted.push_back(false);
            shifted.insert(shifted.end(), binary.begin(), binary.end());
        }
        std::vector<PgResult> all = run_together(durable, shifted, Commit::Relaxed);
        return std::vector<PgResult>(std::make_move_iterator(all.begin() + 1),
                                     std::make_move_iterator(all.end()));
    }
    std::vector<PgResult> results(steps.size());
    if (!conn_)
        return results;
    std::vector<std::string> names;
    for (const auto &step : steps) {
        names.push_back(prepared_name(step.first));
        if (names.back().empty())
            return results;
    }
    if (PQenterPipelineMode(conn_) != 1)
        return results;
    bool sent = true;
    for (size_t i = 0; i < steps.size() && sent; i++) {
        const PgValues &v = steps[i].second;
        PgValues::Bound b = v.bound();
        sent = PQsendQueryPrepared(conn_, names[i].c_str(), v.count(), b.pointers.data(),
                                   b.lengths.data(), b.formats.data(),
                                   i < binary.size() && binary[i] ? 1 : 0) == 1;
    }
    sent = sent && PQpipelineSync(conn_) == 1;
    int64_t until = deadline();
    if (sent) {
        for (size_t i = 0; i < steps.size() && answered(until); i++) {
            PGresult *r = PQgetResult(conn_);
            if (!r)
                break;
            results[i] = PgResult(r);
            /* the NULL that ends each result */
            while (answered(until))
                if (PGresult *more = PQgetResult(conn_))
                    PQclear(more);
                else
                    break;
        }
        /* the sync's own result */
        while (answered(until)) {
            PGresult *r = PQgetResult(conn_);
            if (!r)
                break;
            bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
            PQclear(r);
            if (sync)
                break;
        }
    }
    if (conn_)
        PQexitPipelineMode(conn_);
    for (size_t i = 0; i < results.size(); i++) {
        const PgResult &r = results[i];
        if (!r.ok() && !lost() && !r.sqlstate().empty() && r.error() != "no result")
            host_log_line("queue database: statement failed: %s", r.error().c_str());
    }
    return results;
}

/* wait_for_notices - poll the socket, then read what came. */
int PgConnection::wait_for_notices(int timeout_ms)
{
    if (lost())
        return -1;
    struct pollfd p = {PQsocket(conn_), POLLIN, 0};
    if (p.fd < 0 || poll(&p, 1, timeout_ms) < 0)
        return errno == EINTR ? 0 : -1;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && PQconsumeInput(conn_) != 1)
        return -1;
    int n = 0;
    while (PGnotify *notice = PQnotifies(conn_)) {
        PQfreemem(notice);
        n++;
    }
    return lost() ? -1 : n;
}

bool PgConnection::lost() const
{
    return !conn_ || PQstatus(conn_) != CONNECTION_OK;
}

std::string PgConnection::error_text() const
{
    if (!conn_ && !given_up_.empty())
        return given_up_;
    std::string e = conn_ ? PQerrorMessage(conn_) : "not connected";
    for (char &c : e)
        if (c == '\n')
            c = ' ';
    while (!e.empty() && e.back() == ' ')
        e.pop_back();
    return e.empty() ? "not connected" : e;
}

/* ---- transactions ---- */

PgTransaction::PgTransaction(PgConnection &connection, Commit commit) : connection_(connection)
{
    open_ =
        connection_
            .exec(commit == Commit::Durable ? "BEGIN; SET LOCAL synchronous_commit TO on" : "BEGIN")
            .ok();
}

PgTransaction::~PgTransaction()
{
    if (open_ && !connection_.lost())
        connection_.exec("ROLLBACK");
}

bool PgTransaction::commit()
{
    if (!open_)
        return false;
    open_ = false;
    return connection_.exec("COMMIT").ok();
}

/* ---- the URL of the queue database ---- */

/* queue_url_problem - a postgresql URL libpq takes, without a password. */
std::string queue_url_problem(const std::string &url)
{
    if (url.rfind("postgresql://", 0) != 0 && url.rfind("postgres://", 0) != 0)
        return "QUEUE_DATABASE must be a URL such as postgresql://user@host/db";
    char *message = nullptr;
    PQconninfoOption *options = PQconninfoParse(url.c_str(), &message);
    if (!options) {
        std::string why = message ? message : "no memory";
        PQfreemem(message);
        while (!why.empty() && why.back() == '\n')
            why.pop_back();
        return "QUEUE_DATABASE is not a database URL: " + why;
    }
    std::string problem;
    for (PQconninfoOption *o = options; o->keyword; o++)
        if (std::string(o->keyword) == "password" && o->val && *o->val)
            problem = "QUEUE_DATABASE must not hold a password; put it in a password file "
                      "(PGPASSFILE, ~/.pgpass or passfile= in the URL) or in PGPASSWORD";
    PQconninfoFree(options);
    return problem;
}

/* queue_url_shown - the URL as given (it holds no password: checked). */
std::string queue_url_shown(const std::string &url)
{
    size_t scheme = url.find("://");
    size_t at = url.find('@');
    size_t colon = scheme == std::string::npos ? std::string::npos : url.find(':', scheme + 3);
    if (at != std::string::npos && colon != std::string::npos && colon < at)
        return url.substr(0, colon) + url.substr(at); /* never show a password */
    return url;
}

} // namespace tolvane::host
