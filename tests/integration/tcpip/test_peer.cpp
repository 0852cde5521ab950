/*
 * test_peer.cpp - the loopback test server of the session library's tests
 * (test_peer.h): certificate generation with the OpenSSL API, the acceptor
 * thread, and the server side of each connection.
 */
#include "tests/integration/tcpip/test_peer.h"
#include "tests/support/process_helpers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

// Plays the server's part over loopback: an acceptor thread hands each accepted socket to a worker
// thread, which wraps it in a PeerConnection and runs the script on it. Plain and TLS traffic
// share send and receive, which switch on whether an SSL object exists; received bytes gather in
// one buffer that the line and quiet readers drain. Key, certificate and server context are made
// once per process and shared by the TLS connections. Whatever a script refers to must outlive the
// server's wait.
const char *const kPeerCommonName = "peer.tolvane.test";

namespace {

struct Material {
    std::string cert_pem;
    std::string key_pem;
    SSL_CTX *ctx = nullptr;
};

/* bio_text - what a memory BIO holds. */
std::string bio_text(BIO *bio)
{
    // The pointer leads into the BIO's own memory and the text has no terminating zero, so it is
    // copied by length before the caller frees the BIO.
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, n > 0 ? (size_t)n : 0);
}

/* make_material - a P-256 key, a self-signed certificate and a server context. */
Material make_material()
{
    Material m;
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Validity starts an hour in the past, so a small clock difference does not make the
    // certificate "not yet valid", and ends 604800 seconds (seven days) ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char *)"Tolvane test peer",
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)kPeerCommonName, -1,
                               -1, 0);
    // Issuer equal to subject makes it self-signed. The signature covers every field, so nothing
    // in the certificate may change after X509_sign.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());

    BIO *c = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(c, cert);
    m.cert_pem = bio_text(c);
    BIO_free(c);
    BIO *k = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    m.key_pem = bio_text(k);
    BIO_free(k);

    m.ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(m.ctx, cert);
    SSL_CTX_use_PrivateKey(m.ctx, key);
    // The context holds its own references to certificate and key, so dropping these leaves it
    // usable.
    X509_free(cert);
    EVP_PKEY_free(key);
    return m;
}

const Material &material()
{
    // C++ runs this initialiser once even when several threads arrive together; later calls get
    // the same object, so references to its strings stay valid.
    static const Material m = make_material();
    return m;
}

/* set_timeouts - bound every blocking call on the socket. */
void set_timeouts(int fd, int seconds)
{
    struct timeval tv = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* bind_first_free - a socket bound to the first free port of the range; -1 if none. */
int bind_first_free(const char *address, int first, int last, int *port)
{
    // Each call starts one port further on, so servers made in turn get different ports where
    // possible. With 21400 to 21599 the span is 200, and a counter of 203 starts at 21403,
    // wrapping to 21400 after 21599. The range must not be empty, as span is the divisor.
    static std::atomic<int> rotation{0};
    int span = last - first + 1;
    int start = rotation.fetch_add(1) % span;
    for (int i = 0; i < span; i++) {
        int p = first + (start + i) % span;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)p);
        inet_pton(AF_INET, address, &sa.sin_addr);
        if (bind(fd, (struct sockaddr *)&sa, sizeof sa) == 0) {
            *port = p;
            return fd;
        }
        close(fd);
    }
    return -1;
}

} // namespace

const std::string &peer_certificate_pem()
{
    return material().cert_pem;
}

const std::string &peer_key_pem()
{
    return material().key_pem;
}

// Takes ownership of fd; the destructor closes it.
PeerConnection::PeerConnection(int fd) : fd_(fd)
{
    set_timeouts(fd_, 5);
}

PeerConnection::~PeerConnection()
{
    // SSL_set_fd leaves the descriptor with its owner, so SSL_free does not close it and the close
    // below happens once.
    if (ssl_)
        SSL_free(ssl_);
    close(fd_);
}

bool PeerConnection::send(const std::string &text)
{
    size_t done = 0;
    // Either call may take only part of the text, so the loop goes on from done. Empty text
    // succeeds without a write.
    while (done < text.size()) {
        if (ssl_) {
            size_t n = 0;
            if (SSL_write_ex(ssl_, text.data() + done, text.size() - done, &n) != 1)
                return false;
            done += n;
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the test process.
            ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += (size_t)n;
        }
    }
    return true;
}

/* receive - append what arrives within timeout_ms: the count, 0 at the end, -1 otherwise. */
int PeerConnection::receive(int timeout_ms)
{
    if (closed_)
        return 0;
    // Bytes OpenSSL has already decrypted no longer show on the socket, so poll could time out
    // while data is waiting; they are read without polling.
    if (!(ssl_ && SSL_pending(ssl_) > 0)) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return -1;
    }
    char chunk[16384];
    if (ssl_) {
        size_t n = 0;
        if (SSL_read_ex(ssl_, chunk, sizeof chunk, &n) == 1) {
            buffered_.append(chunk, n);
            return (int)n;
        }
        int error = SSL_get_error(ssl_, 0);
        // The socket was readable but gave no application data yet, such as part of a record, so
        // the stream still counts as open.
        if (error == SSL_ERROR_WANT_READ)
            return -1;
        closed_ = true;
        return 0;
    }
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
        buffered_.append(chunk, (size_t)n);
        return (int)n;
    }
    // A hard error returns -1 like a time-out, but sets closed_, which is how the callers' loops
    // know to stop.
    if (n == 0 || (errno != EAGAIN && errno != EINTR))
        closed_ = true;
    return n == 0 ? 0 : -1;
}

std::optional<std::string> PeerConnection::read_line(int timeout_ms)
{
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        // The buffer is searched before the deadline is checked, so a line already received is
        // returned even after the peer closed. If "A\r\nB\r\n" arrives at once, the first call
        // returns "A\r\n" and the next finds "B\r\n" here.
        size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl + 1);
            buffered_.erase(0, nl + 1);
            return line;
        }
        int64_t left = deadline - now_ms();
        if (left <= 0 || closed_)
            return std::nullopt;
        if (receive((int)left) == 0)
            return std::nullopt;
    }
}

std::string PeerConnection::read_until_quiet(int quiet_ms, int max_ms)
{
    int64_t deadline = now_ms() + max_ms;
    while (!closed_ && now_ms() < deadline) {
        if (receive(quiet_ms) <= 0)
            break;
    }
    // Swapping also hands over what an earlier read_line left behind, and empties the buffer for
    // the next read.
    std::string all;
    all.swap(buffered_);
    return all;
}

bool PeerConnection::accept_tls(int max_version, int tickets)
{
    // Version and ticket limits are set on this connection's SSL object, not the shared context,
    // so other connections keep theirs. The client must wait for the go-ahead before its hello:
    // bytes already in buffered_ never reach SSL_accept.
    ssl_ = SSL_new(material().ctx);
    if (max_version)
        SSL_set_max_proto_version(ssl_, max_version);
    if (tickets >= 0)
        SSL_set_num_tickets(ssl_, (size_t)tickets);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) == 1)
        return true;
    // OpenSSL's error queue belongs to the thread and would confuse a later SSL_get_error.
    // Resetting ssl_ keeps the destructor from freeing it twice.
    ERR_clear_error();
    SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
}

bool PeerConnection::resumed() const
{
    return ssl_ && SSL_session_reused(ssl_);
}

std::string PeerConnection::server_name() const
{
    const char *name = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
    return name ? name : "";
}

bool PeerConnection::wait_close_notify(int timeout_ms)
{
    if (!ssl_)
        return false;
    int64_t deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (SSL_pending(ssl_) == 0 && poll(&p, 1, 100) <= 0)
            continue;
        // Application data that arrives before the close is read and dropped; it does not go to
        // buffered_.
        char chunk[1024];
        size_t n = 0;
        if (SSL_read_ex(ssl_, chunk, sizeof chunk, &n) == 1)
            continue;
        int error = SSL_get_error(ssl_, 0);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ)
            continue;
        closed_ = true;
        // Only a close_notify gives SSL_ERROR_ZERO_RETURN; a connection that just drops gives
        // another error and so false.
        return error == SSL_ERROR_ZERO_RETURN;
    }
    return false;
}

TestServer::TestServer(const char *address, int first_port, int last_port, int backlog)
{
    (void)material(); /* make the certificate before any thread needs it */
    fd_ = bind_first_free(address, first_port, last_port, &port_);
    if (fd_ >= 0 && listen(fd_, backlog) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

TestServer::~TestServer()
{
    // The order matters: the acceptor polls fd_ until it sees stop_, so the socket is closed only
    // after the threads are joined.
    stop_ = true;
    wait();
    if (fd_ >= 0)
        close(fd_);
}

void TestServer::serve(Script script, int count)
{
    // Assigning over a thread that is still joinable terminates the program, so a second serve
    // needs a wait first.
    acceptor_ = std::thread([this, script, count]() {
        int64_t give_up = now_ms() + 30000;
        int accepted = 0;
        while (accepted < count && !stop_ && now_ms() < give_up) {
            struct pollfd p = {fd_, POLLIN, 0};
            // The short poll lets the loop notice stop_ and the 30-second limit within about 100
            // ms.
            if (poll(&p, 1, 100) <= 0)
                continue;
            int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            accepted++;
            std::lock_guard<std::mutex> hold(workers_lock_);
            workers_.emplace_back([script, fd]() {
                PeerConnection conn(fd);
                script(conn);
            });
        }
    });
}

void TestServer::wait()
{
    // Once the acceptor has ended nobody adds workers, so the list joined below is complete.
    if (acceptor_.joinable())
        acceptor_.join();
    std::lock_guard<std::mutex> hold(workers_lock_);
    for (auto &t : workers_)
        if (t.joinable())
            t.join();
    workers_.clear();
}

int unused_port(const char *address, int first_port, int last_port)
{
    int port = 0;
    int fd = bind_first_free(address, first_port, last_port, &port);
    if (fd < 0)
        return 0;
    close(fd);
    return port;
}

std::string make_temp_dir()
{
    return tvtest::make_temp_dir((std::filesystem::temp_directory_path() / "tv-tcpip-").string());
}

std::vector<std::string> list_files(const std::string &dir)
{
    std::vector<std::string> names;
    // With the error code, a directory that cannot be opened yields an empty list instead of an
    // exception. The order of names is unspecified.
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    return names;
}

std::string read_file(const std::string &path)
{
    return tvtest::read_file(path);
}
