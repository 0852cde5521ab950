/*
 * sqlite_connection.cpp - the SQLite connection of the queue store: opening,
 * statements kept for reuse (parsing them again for every call was most of
 * the cost of the small statements each job makes), bound values and
 * transactions. Failures are written to the host's log.
 */
#include "system/host/store/sqlite_connection.h"

#include <cstdio>

#include "system/host/services/host_log.h"

namespace tolvane::host {

/* open - the database in full-mutex mode with a busy time-out for other processes. */
int SqliteConnection::open(const std::string &path, std::string *error)
{
    if (db_)
        return 1;
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        *error = "cannot open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "no memory");
        sqlite3_close(db_);
        db_ = nullptr;
        return 0;
    }
    sqlite3_busy_timeout(db_, 10000);
    return 1;
}

int SqliteConnection::open_read_only(const std::string &path, std::string *error)
{
    if (db_)
        return 1;
    std::string uri = "file:";
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            char escaped[4];
            snprintf(escaped, sizeof escaped, "%%%02X", (unsigned char)c);
            uri += escaped;
        } else {
            uri += c;
        }
    }
    uri += "?immutable=1";
    if (sqlite3_open_v2(uri.c_str(), &db_,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        *error = "cannot read " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "no memory");
        sqlite3_close(db_);
        db_ = nullptr;
        return 0;
    }
    return 1;
}

/* close - finalize every kept statement, then the connection. */
void SqliteConnection::close()
{
    for (auto &k : kept_)
        sqlite3_finalize(k.second.stmt);
    kept_.clear();
    if (db_)
        sqlite3_close(db_);
    db_ = nullptr;
}

/* exec - a statement without results. */
bool SqliteConnection::exec(const char *sql)
{
    char *message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        host_log_line("store: %s failed: %s", sql, message ? message : "?");
        sqlite3_free(message);
        return false;
    }
    return true;
}

int64_t SqliteConnection::last_insert_id() const
{
    return sqlite3_last_insert_rowid(db_);
}

int SqliteConnection::changes() const
{
    return sqlite3_changes(db_);
}

const char *SqliteConnection::error_text() const
{
    return db_ ? sqlite3_errmsg(db_) : "the queue store is not open";
}

/* Statement - the kept statement of sql when it is free, else a new one. */
Statement::Statement(SqliteConnection &c, const char *sql)
{
    if (!c.db_)
        return;
    auto it = c.kept_.find(sql);
    if (it != c.kept_.end() && !it->second.busy) {
        kept_ = &it->second;
        kept_->busy = true;
        stmt_ = kept_->stmt;
        return;
    }
    if (sqlite3_prepare_v3(c.db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) !=
        SQLITE_OK) {
        host_log_line("store: cannot prepare statement: %s", sqlite3_errmsg(c.db_));
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        return;
    }
    if (it == c.kept_.end()) {
        try {
            kept_ = &c.kept_[sql];
            kept_->stmt = stmt_;
            kept_->busy = true;
        } catch (const std::bad_alloc &) {
            kept_ = nullptr; /* not kept for the next time: prepared again then */
        }
    }
}

/* ~Statement - a kept statement goes back reset, any other is finalized. */
Statement::~Statement()
{
    if (kept_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        kept_->busy = false;
    } else {
        sqlite3_finalize(stmt_);
    }
}

Statement &Statement::bind(int i, int64_t v)
{
    if (stmt_)
        sqlite3_bind_int64(stmt_, i, v);
    return *this;
}

Statement &Statement::bind(int i, const std::string &v)
{
    if (stmt_)
        sqlite3_bind_text(stmt_, i, v.c_str(), (int)v.size(), SQLITE_TRANSIENT);
    return *this;
}

int Statement::step()
{
    return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR;
}

int64_t Statement::i64(int c)
{
    return sqlite3_column_int64(stmt_, c);
}

std::string Statement::text(int c)
{
    const unsigned char *t = sqlite3_column_text(stmt_, c);
    return t ? std::string((const char *)t, (size_t)sqlite3_column_bytes(stmt_, c)) : "";
}

/* Transaction - BEGIN IMMEDIATE. */
Transaction::Transaction(SqliteConnection &connection) : connection_(connection)
{
    open_ = Statement(connection_, "BEGIN IMMEDIATE").run();
    if (!open_)
        host_log_line("store: BEGIN IMMEDIATE failed: %s", connection_.error_text());
}

/* commit - COMMIT, or ROLLBACK when that fails. */
bool Transaction::commit()
{
    if (!open_)
        return false;
    open_ = false;
    if (Statement(connection_, "COMMIT").run())
        return true;
    host_log_line("store: COMMIT failed: %s", connection_.error_text());
    Statement(connection_, "ROLLBACK").run();
    return false;
}

/* ~Transaction - ROLLBACK unless committed. */
Transaction::~Transaction()
{
    if (open_ && !Statement(connection_, "ROLLBACK").run())
        host_log_line("store: ROLLBACK failed: %s", connection_.error_text());
}

} // namespace tolvane::host
