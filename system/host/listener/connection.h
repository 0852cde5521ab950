/*
 * connection.h - one accepted client connection of the submission listener:
 * bounded line reads and whole writes on a non-blocking socket, each within a
 * deadline, and the switch to TLS (STARTTLS) on the same socket.
 *
 * Serves session.cpp. The connection owns its TLS state and ends it when it
 * goes; the socket stays its owner's to close (session_threads.cpp). Nothing
 * here throws; every failure is a result.
 */
#ifndef TV_SYSTEM_HOST_LISTENER_CONNECTION_H
#define TV_SYSTEM_HOST_LISTENER_CONNECTION_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace tolvane::host::listener {

using Clock = std::chrono::steady_clock;

/* How a line read ended. */
enum class ReadStatus {
    line,      /* a whole line (possibly cut, see Line::too_long) */
    timed_out, /* the deadline passed first */
    closed,    /* the client closed the connection or it failed */
};

/* One line as read: the text without its line end, and what was odd about it. */
struct Line {
    std::string text;          /* at most the limit's bytes; the rest was skipped */
    bool too_long = false;     /* the line was longer than the limit */
    bool bare_lf = false;      /* it ended with LF alone instead of CR LF */
    bool bare_cr = false;      /* it held a CR that was not part of its line end */
    bool has_nul = false;      /* it held a NUL byte */
    std::size_t wire_size = 0; /* the bytes it took on the wire, line end included */
};

class Connection {
public:
    explicit Connection(int fd);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    /* read_line - the next line, keeping at most limit bytes of it. */
    ReadStatus read_line(std::size_t limit, Clock::time_point deadline, Line *line);
    /* write_all - the whole text, or false when the client is gone or the
     * deadline passed. */
    bool write_all(const std::string &text, Clock::time_point deadline);
    /* input_pending - whether the client has sent bytes that were not read as
     * lines yet (pipelined commands, or talk before the greeting). */
    bool input_pending();
    /* buffered - whether bytes already read wait to be used (no system call). */
    bool buffered() const { return start_ < buffer_.size(); }
    /* pause - wait until the deadline without reading; false when the client
     * hung up or the connection was shut down meanwhile. */
    bool pause(Clock::time_point deadline);
    /* discard_input - forget the bytes read but not used (before TLS starts). */
    void discard_input() { buffer_.clear(), start_ = 0; }
    /* start_tls - the server side of a TLS handshake within the deadline; false
     * when it failed (the connection is then unusable). */
    bool start_tls(SSL_CTX *context, Clock::time_point deadline);
    bool secure() const { return ssl_ != nullptr; }
    /* tls_description - "TLSv1.3 with cipher NAME", or "" without TLS. */
    std::string tls_description() const;
    int fd() const { return fd_; }
    /* count_received - every byte read from now on is added to *counter. */
    void count_received(std::shared_ptr<std::atomic<uint64_t>> counter)
    {
        received_ = std::move(counter);
    }

private:
    /* fill - read more bytes into the buffer: 1 some, 0 closed, -1 timed out. */
    int fill(Clock::time_point deadline);
    /* wait_for - poll for events until the deadline; false when it passed. */
    bool wait_for(short events, Clock::time_point deadline);

    int fd_;
    SSL *ssl_ = nullptr;
    std::string buffer_;
    std::size_t start_ = 0; /* the first byte of buffer_ not yet used */
    std::shared_ptr<std::atomic<uint64_t>> received_;
};

} // namespace tolvane::host::listener

#endif
