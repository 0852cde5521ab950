// What the SMTP client's integration tests stand on: a third-party receiving
// peer started as a process of its own and stopped by its PID, a scripted SMTP
// server on a loopback socket for the replies and failures a real server will
// not give on request, and the client side (the real session library bound
// into g_net, the scripted host for the job data).
#ifndef TV_TESTS_INTEGRATION_SMTP_PEERS_H
#define TV_TESTS_INTEGRATION_SMTP_PEERS_H

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

constexpr const char *kPeerAddress = "127.0.0.2";
constexpr const char *kLoopbackAddress = "127.0.0.3";
constexpr int kPortLow = 27000;
constexpr int kPortHigh = 27999;

// free_port - the first port of [low, high] on address that can be bound now; 0
// when none can.
int free_port(const char *address, int low, int high);
// wait_for_port - whether a connection to address:port succeeds within seconds.
bool wait_for_port(const char *address, int port, double seconds);
// run_command - run argv to its end (at most seconds); its exit code, or -1.
int run_command(const std::vector<std::string> &argv, double seconds);
// make_self_signed - a key and a self-signed certificate in dir (cert.pem,
// key.pem); true when openssl made both.
bool make_self_signed(const std::string &dir);
// temp_dir - a fresh private directory.
std::string temp_dir(const char *stem);
std::string read_whole_file(const std::string &path);

// A process the test started; stop() ends it by its PID (SIGTERM, then SIGKILL
// after a bounded wait).
class PeerProcess {
public:
    bool start(const std::vector<std::string> &argv, const std::string &log_path);
    void stop();
    ~PeerProcess() { stop(); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The replies of the scripted loopback server.
struct LoopbackScript {
    std::string greeting = "220 loopback.test ESMTP\r\n";
    std::string ehlo = "250-loopback.test\r\n250-SIZE 10000000\r\n250 8BITMIME\r\n";
    std::string mail = "250 2.1.0 sender ok\r\n";
    std::map<std::string, std::string> rcpt; // by address, as sent between < and >
    std::string rcpt_default = "250 2.1.5 recipient ok\r\n";
    std::string data = "354 go ahead\r\n";
    std::string end = "250 2.0.0 queued\r\n";
    bool silent = false;              // accept and never say anything
    bool silent_after_data = false;   // no reply to the end of the data
    bool close_after_data = false;    // close on the end of the data, with no reply
    long close_after_data_bytes = -1; // close once this much message data arrived
    // drip_ms >= 0: a reply that never ends - after the greeting's first line
    // (or, with drip_in_ehlo, in answer to EHLO) continuation lines, one every
    // drip_ms milliseconds (0: as fast as they go), until the connection ends
    int drip_ms = -1;
    bool drip_in_ehlo = false;
};

// A scripted SMTP server on one loopback address and port, one connection at a
// time, on a thread of its own. Every wait is bounded: a connection is dropped
// after 30 seconds, and the server stops taking connections after 20.
class LoopbackServer {
public:
    bool start(const char *address, const LoopbackScript &script);
    void stop();
    ~LoopbackServer() { stop(); }
    int port() const { return port_; }

    std::vector<std::string> commands(); // every command line received
    std::string data();                  // message data of the last DATA
    int connections();

private:
    void run();
    void serve(int fd);

    LoopbackScript script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> commands_;
    std::string data_;
    int connections_ = 0;
};

#endif
