/*
 * sqlite_connection.h - one SQLite connection with its prepared statements
 * kept for reuse, a statement type that binds every value (no text from
 * outside ever becomes SQL) and a transaction that rolls back unless it
 * commits. Used by the SQLite queue store under its lock: a connection is not
 * shared by threads at the same moment.
 */
#ifndef TV_SYSTEM_HOST_STORE_SQLITE_CONNECTION_H
#define TV_SYSTEM_HOST_STORE_SQLITE_CONNECTION_H

#include <cstdint>
#include <sqlite3.h>
#include <string>
#include <unordered_map>

namespace tolvane::host {

class SqliteConnection {
public:
    SqliteConnection() = default;
    ~SqliteConnection() { close(); }
    SqliteConnection(const SqliteConnection &) = delete;
    SqliteConnection &operator=(const SqliteConnection &) = delete;

    /* open - the database file path (created when new); 0 with *error. */
    int open(const std::string &path, std::string *error);
    /* open_read_only - the database file path for reading only, as it stands on
     * a disk no one writes (a read-only base directory); 0 with *error. */
    int open_read_only(const std::string &path, std::string *error);
    void close();
    bool is_open() const { return db_ != nullptr; }
    /* exec - statements without results and without values; logged when they fail. */
    bool exec(const char *sql);
    int64_t last_insert_id() const;
    int changes() const;
    /* in_transaction - a transaction is open (SQLite ends one itself on some errors). */
    bool in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }
    /* error_text - the last error of the connection. */
    const char *error_text() const;

private:
    friend class Statement;
    /* A prepared statement kept for its SQL text; busy while one use has it. */
    struct Kept {
        sqlite3_stmt *stmt = nullptr;
        bool busy = false;
    };
    sqlite3 *db_ = nullptr;
    std::unordered_map<std::string, Kept> kept_;
};

/* Statement - a prepared statement. The kept statement of its text is reset
 * and handed back at the end of the use; a text whose kept statement is in use
 * (a nested use) gets a statement of its own, finalized at the end. */
class Statement {
public:
    Statement(SqliteConnection &connection, const char *sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int i, int64_t v);
    Statement &bind(int i, const std::string &v);
    /* step - SQLITE_ROW, SQLITE_DONE or an error */
    int step();
    /* run - one step that ends the statement. */
    bool run() { return step() == SQLITE_DONE; }
    int64_t i64(int c);
    std::string text(int c);

private:
    sqlite3_stmt *stmt_ = nullptr;
    SqliteConnection::Kept *kept_ = nullptr;
};

/* Transaction - BEGIN IMMEDIATE, rolled back unless committed. */
class Transaction {
public:
    explicit Transaction(SqliteConnection &connection);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    bool is_open() const { return open_; }
    bool commit();

private:
    SqliteConnection &connection_;
    bool open_ = false;
};

} // namespace tolvane::host

#endif
