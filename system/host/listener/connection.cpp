/*
 * connection.cpp - the socket side of one listener connection: lines read
 * within a deadline and a limit (the excess of a long line is skipped, never
 * stored), whole writes within a deadline, and the TLS handshake of STARTTLS.
 *
 * Serves session.cpp. The socket is non-blocking; every wait is a poll() that
 * ends at the caller's deadline, so a client that stops talking or stops
 * reading never holds a thread longer than that. Plain sends use MSG_NOSIGNAL;
 * the TLS library's writes rely on the session thread blocking SIGPIPE.
 */
#include "system/host/listener/connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

namespace tolvane::host::listener {

namespace {

const std::size_t READ_CHUNK = 16 * 1024;

/* remaining_ms - milliseconds until the deadline, 0 when it passed. */
int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return 0;
    return left.count() > 1000000 ? 1000000 : (int)left.count();
}

} // namespace

Connection::Connection(int fd) : fd_(fd)
{
    int flags = fcntl(fd_, F_GETFL, 0);
    if (flags >= 0)
        fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Connection::~Connection()
{
    if (ssl_) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
}

bool Connection::wait_for(short events, Clock::time_point deadline)
{
    for (;;) {
        int ms = remaining_ms(deadline);
        if (ms == 0)
            return false;
        struct pollfd p = {fd_, events, 0};
        int n = poll(&p, 1, ms);
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

int Connection::fill(Clock::time_point deadline)
{
    char chunk[READ_CHUNK];
    for (;;) {
        if (ssl_) {
            int n = SSL_read(ssl_, chunk, (int)sizeof chunk);
            if (n > 0) {
                buffer_.append(chunk, (std::size_t)n);
                if (received_)
                    received_->fetch_add((uint64_t)n, std::memory_order_relaxed);
                return 1;
            }
            int error = SSL_get_error(ssl_, n);
            ERR_clear_error();
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (!wait_for(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                    return -1;
                continue;
            }
            return 0;
        }
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, (std::size_t)n);
            if (received_)
                received_->fetch_add((uint64_t)n, std::memory_order_relaxed);
            return 1;
        }
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return 0;
        if (!wait_for(POLLIN, deadline))
            return -1;
    }
}

ReadStatus Connection::read_line(std::size_t limit, Clock::time_point deadline, Line *line)
{
    *line = Line();
    std::size_t raw_size = 0; /* bytes of the line before its LF */
    std::size_t crs = 0;      /* CR bytes among them */
    char last = 0;
    for (;;) {
        std::size_t newline = buffer_.find('\n', start_);
        std::size_t end = newline == std::string::npos ? buffer_.size() : newline;
        std::size_t size = end - start_;
        if (size > 0) {
            const char *piece = buffer_.data() + start_;
            if (memchr(piece, 0, size))
                line->has_nul = true;
            crs += (std::size_t)std::count(piece, piece + size, '\r');
            /* one byte beyond the limit may be the CR of the line end */
            std::size_t room = limit + 1 > line->text.size() ? limit + 1 - line->text.size() : 0;
            line->text.append(piece, size < room ? size : room);
            raw_size += size;
            last = piece[size - 1];
        }
        if (newline != std::string::npos) {
            start_ = newline + 1;
            if (start_ == buffer_.size()) {
                buffer_.clear();
                start_ = 0;
            } else if (start_ > READ_CHUNK) {
                buffer_.erase(0, start_);
                start_ = 0;
            }
            line->wire_size = raw_size + 1;
            std::size_t content = raw_size;
            if (last == '\r') {
                content--;
                crs--;
                if (line->text.size() == raw_size)
                    line->text.pop_back();
            } else {
                line->bare_lf = true;
            }
            line->bare_cr = crs > 0;
            if (content > limit) {
                line->too_long = true;
                line->text.resize(limit);
            }
            return ReadStatus::line;
        }
        buffer_.clear();
        start_ = 0;
        int got = fill(deadline);
        if (got == 0)
            return ReadStatus::closed;
        if (got < 0)
            return ReadStatus::timed_out;
    }
}

bool Connection::write_all(const std::string &text, Clock::time_point deadline)
{
    std::size_t done = 0;
    while (done < text.size()) {
        if (ssl_) {
            int n = SSL_write(ssl_, text.data() + done, (int)(text.size() - done));
            if (n > 0) {
                done += (std::size_t)n;
                continue;
            }
            int error = SSL_get_error(ssl_, n);
            ERR_clear_error();
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                return false;
            if (!wait_for(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                return false;
            continue;
        }
        ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += (std::size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(POLLOUT, deadline))
                return false;
            continue;
        }
        return false;
    }
    return true;
}

bool Connection::pause(Clock::time_point deadline)
{
    for (;;) {
        int ms = remaining_ms(deadline);
        if (ms == 0)
            return true;
        /* no events asked for: only a hang-up or an error ends the wait */
        struct pollfd p = {fd_, 0, 0};
        int n = poll(&p, 1, ms);
        if (n > 0)
            return false;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

bool Connection::input_pending()
{
    if (start_ < buffer_.size())
        return true;
    if (ssl_ && SSL_pending(ssl_) > 0)
        return true;
    char byte;
    return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool Connection::start_tls(SSL_CTX *context, Clock::time_point deadline)
{
    if (ssl_ || !context)
        return false;
    discard_input();
    ssl_ = SSL_new(context);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1)
        return false;
    for (;;) {
        int n = SSL_accept(ssl_);
        if (n == 1)
            return true;
        int error = SSL_get_error(ssl_, n);
        ERR_clear_error();
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            break;
        if (!wait_for(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
            break;
    }
    /* no TLS state to shut down politely: the handshake never finished */
    SSL_free(ssl_);
    ssl_ = nullptr;
    shutdown(fd_, SHUT_RDWR);
    return false;
}

std::string Connection::tls_description() const
{
    if (!ssl_)
        return "";
    return std::string(SSL_get_version(ssl_)) + " with cipher " +
           SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_));
}

} // namespace tolvane::host::listener
