/*
 * test_peer.h - the far end of the session library's tests: a small TCP server
 * on a loopback address that runs a script per accepted connection, each on its
 * own thread, and can take the connection into TLS with a self-signed
 * certificate made when the tests start.
 *
 * Every wait is bounded: sockets carry 5-second time-outs, the acceptor gives
 * up after 30 seconds, reads take an explicit time-out.
 */
#ifndef TV_TESTS_TCPIP_TEST_PEER_H
#define TV_TESTS_TCPIP_TEST_PEER_H

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;

/* The peer's certificate and key (PEM), made once per process. */
const std::string &peer_certificate_pem();
const std::string &peer_key_pem();
/* The subject's common name of that certificate. */
extern const char *const kPeerCommonName;

/* One accepted connection, seen from the server's side. */
class PeerConnection {
public:
    explicit PeerConnection(int fd);
    ~PeerConnection();
    PeerConnection(const PeerConnection &) = delete;
    PeerConnection &operator=(const PeerConnection &) = delete;

    /* send - write all of text (through TLS once it runs). */
    bool send(const std::string &text);
    /* read_line - the next line with its line end, or nothing on time-out or close. */
    std::optional<std::string> read_line(int timeout_ms);
    /* read_until_quiet - everything that arrives until the peer is quiet for quiet_ms
     * or closes (at most max_ms in all). */
    std::string read_until_quiet(int quiet_ms, int max_ms);
    /* accept_tls - the server side of a TLS handshake, up to max_version
     * (TLS1_2_VERSION, say; 0: the newest), giving the client `tickets` TLS 1.3
     * session tickets (-1: as many as OpenSSL gives by default). */
    bool accept_tls(int max_version = 0, int tickets = -1);
    /* resumed - true when the client resumed an earlier session. */
    bool resumed() const;
    /* wait_close_notify - true when the client ended TLS with a close_notify. */
    bool wait_close_notify(int timeout_ms);
    /* server_name - the name the client asked for in its hello ("" when none). */
    std::string server_name() const;
    /* closed - true once a read saw the end of the stream. */
    bool closed() const { return closed_; }
    int fd() const { return fd_; }

private:
    int receive(int timeout_ms);

    int fd_;
    SSL *ssl_ = nullptr;
    bool closed_ = false;
    std::string buffered_;
};

/* A listening socket on address, on the first free port of [first, last]. */
class TestServer {
public:
    using Script = std::function<void(PeerConnection &)>;

    TestServer(const char *address, int first_port, int last_port, int backlog = 16);
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    int fd() const { return fd_; }
    /* serve - run script on each of the next count connections. */
    void serve(Script script, int count = 1);
    /* wait - until the acceptor and every script have ended. */
    void wait();

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex workers_lock_;
    std::vector<std::thread> workers_;
};

/* A port on address with nothing listening (bound once, then released). */
int unused_port(const char *address, int first_port, int last_port);

/* A fresh private directory under the system's temporary directory. */
std::string make_temp_dir();
/* The names of the files in dir. */
std::vector<std::string> list_files(const std::string &dir);
/* The whole content of a file ("" when it cannot be read). */
std::string read_file(const std::string &path);

#endif
