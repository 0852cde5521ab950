// The delivery job against real peers on loopback: the real session library,
// the real DNS library with a dnsmasq test zone, aiosmtpd receiving servers with
// STARTTLS, and a small server of our own that offers STARTTLS and then breaks
// the handshake. The module starts through _tpmi_init on the scripted host;
// jobs are taken by the poller's scan and run on real delivery threads.
//
// Every process the test starts is stopped by its PID; every wait is bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "core/module_state.h"
#include "core/poller.h"
#include "core/statistics.h"
#include "delivery/access_list.h"
#include "delivery/failed_servers.h"
#include "diag/console_history.h"
#include "platform/baselib.h"
#include "platform/host_interface.h"
#include "tests/support/module_support.h"
#include "tests/support/process_helpers.h"
#include "tests/support/scripted_host.h"

// Sends mail jobs through the started module and checks what peers on loopback addresses saw of
// them. SetUpTestSuite starts the DNS server, two receivers and the broken server, writes the
// module's configuration to point at them, and only then calls _tpmi_init. Each test queues a job
// with deliver(), which triggers one scan and waits for the delivery threads to end. Results are
// then read from the recipients' statuses, the statistics, the console history and the receivers'
// capture files. The peers and the module live in one shared World, so tests clear the statistics
// and history first but measure captures and connection counts against earlier values.
extern "C" int TV_CDECL _tpmi_init(const char *, const HostInterface *, ModuleRecord *);

namespace {

constexpr const char *kBroken = "127.0.0.5";
constexpr const char *kReceiverA = "127.0.0.6";
// Nothing is ever started on this address. pick_port still checks it, so that a connection to it
// finds no listener and the primary really is down.
constexpr const char *kDown = "127.0.0.7";
constexpr const char *kReceiverB = "127.0.0.8";
// Both searches begin here, so the DNS port and the SMTP port may come out as the same number;
// they are used on different loopback addresses.
constexpr int kPortLow = 28000;
constexpr int kPortHigh = 28999;

// can_bind - whether address:port can be bound now for this socket type.
bool can_bind(const char *address, int port, int type)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// pick_port - a port of our range free for every given address, from start on.
int pick_port(const std::vector<const char *> &addresses, int type, int start)
{
    for (int port = start; port <= kPortHigh; port++) {
        bool free = true;
        // A datagram port must be free for TCP as well, since a DNS server answers on both. Once
        // one address fails, the short-circuit skips the remaining probes.
        for (const char *a : addresses)
            free = free && can_bind(a, port, type) &&
                   (type != SOCK_DGRAM || can_bind(a, port, SOCK_STREAM));
        if (free)
            return port;
    }
    return 0;
}

using tvtest::wait_for_port;

// A process the test started, ended by its PID; it never outlives the test.
class PeerProcess {
public:
    // True means only that the process was launched, not that it is listening yet; the suite setup
    // finds that out with wait_for_port. With die_with_parent the peer also goes away if the test
    // program ends without running destructors.
    bool start(const std::vector<std::string> &argv, const std::string &log)
    {
        tvtest::StartOptions o;
        o.log = log;
        o.die_with_parent = true;
        pid_ = tvtest::start_process(argv, o);
        return pid_ > 0;
    }
    // Can be called repeatedly: resetting pid_ to -1 keeps a second call, such as the one from the
    // destructor after TearDownTestSuite, from signalling a PID that may by then belong to another
    // process.
    void stop()
    {
        if (pid_ <= 0)
            return;
        tvtest::stop_process(pid_, SIGTERM, 5000, nullptr, 100);
        pid_ = -1;
    }
    ~PeerProcess() { stop(); }

private:
    pid_t pid_ = -1;
};

// run_command - run argv to its end within seconds, both outputs appended to
// log; its exit code, or -1.
int run_command(const std::vector<std::string> &argv, const std::string &log, double seconds)
{
    tvtest::StartOptions o;
    o.log = log;
    o.append_log = true;
    int status = 0;
    if (!tvtest::run_process(argv, o, static_cast<int>(seconds * 1000), &status))
        return -1;
    // A command ended by a signal has no exit code and is reported as -1, like one that could not
    // be run to its end, so callers need only compare with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A server that greets, offers STARTTLS, agrees to it and then sends plain
// text instead of a TLS handshake. It serves one connection at a time, gives up
// a connection after 10 seconds of silence and stops taking connections once
// stopped or after 120 seconds.
class BrokenTlsServer {
public:
    // The socket is already listening when this returns true, so connections made before the
    // thread first polls wait in the backlog. On false no thread exists, and stop() still closes
    // the descriptor.
    bool start(const char *address, int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets the port be bound again while connections from an earlier run are still in
        // TIME_WAIT.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 8) != 0)
            return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop()
    {
        // The order matters: set the flag, join, then close. Closing first would leave run()
        // polling a descriptor number that could already have been reused. An idle thread sees the
        // flag within about 100 ms, but one inside serve() finishes that connection first.
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    ~BrokenTlsServer() { stop(); }
    int connections() const { return connections_.load(); }

private:
    void run()
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!stopping_ && std::chrono::steady_clock::now() < end) {
            // The short poll keeps accept() from blocking for good, so the stop flag and the
            // 120-second limit are checked again about ten times a second.
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            // Counted before anything is sent, so even a client that disconnects at once is
            // recorded. The counter is atomic because the test thread reads it while this thread
            // runs.
            connections_++;
            serve(c);
            close(c);
        }
    }
    // The negation and cast discard the result of write() without an unused-result warning; a
    // client that has gone away is noticed by the next poll or read.
    static void say(int c, const char *text) { (void)!write(c, text, strlen(text)); }
    void serve(int c)
    {
        say(c, "220 broken.test ESMTP\r\n");
        // Holds bytes that do not yet form a full line. If "EHLO cl" arrives first and "ient\r\n"
        // later, nothing is answered until the line feed is there, and then the whole line is
        // handled once.
        std::string pending;
        char buffer[512];
        // Limits how long a talkative client can hold this single-threaded server. The limit is
        // tested between reads, so several lines arriving in one read are all answered even if
        // they pass 20.
        for (int lines = 0; lines < 20;) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                return;
            ssize_t n = read(c, buffer, sizeof buffer);
            if (n <= 0)
                return;
            pending.append(buffer, static_cast<size_t>(n));
            size_t lf;
            while ((lf = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                lines++;
                // Only the start of the line is compared, without regard to case, so the trailing
                // carriage return and any arguments do not matter.
                if (strncasecmp(line.c_str(), "EHLO", 4) == 0) {
                    say(c, "250-broken.test\r\n250 STARTTLS\r\n");
                } else if (strncasecmp(line.c_str(), "STARTTLS", 8) == 0) {
                    say(c, "220 2.0.0 Ready to start TLS\r\n");
                    // Sent after the client was told to begin TLS, so its TLS library reads this
                    // text where a handshake record should be and the negotiation fails. Returning
                    // then closes the connection.
                    say(c, "this is not a TLS handshake\r\n");
                    return;
                } else if (strncasecmp(line.c_str(), "QUIT", 4) == 0) {
                    say(c, "221 bye\r\n");
                    return;
                } else {
                    say(c, "250 ok\r\n");
                }
            }
        }
    }
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
};

// The peers and the started module, shared by every test of the suite.
struct World {
    std::string dir;
    int smtp_port = 0;
    int dns_port = 0;
    PeerProcess dnsmasq;
    PeerProcess receiver_a;
    PeerProcess receiver_b;
    BrokenTlsServer broken;
    // Set only as the last step of the setup. Every early return leaves it false with the reason
    // in why, which SetUp turns into a failure of each test.
    bool ready = false;
    std::string why;
};
World *g_world = nullptr;

using tvtest::read_file;

// fill_template - the config template with @PORT@ and @DIR@ filled in.
std::string fill_template(const std::string &text, int port, const std::string &dir)
{
    std::string out = text;
    for (size_t p; (p = out.find("@PORT@")) != std::string::npos;)
        out.replace(p, 6, std::to_string(port));
    for (size_t p; (p = out.find("@DIR@")) != std::string::npos;)
        out.replace(p, 5, dir);
    return out;
}

class DeliveryPeers : public ::testing::Test {
protected:
    // Failures are noted in World::why rather than asserted here. Peers started before a failure
    // are still stopped, because TearDownTestSuite works on a partly filled World.
    static void SetUpTestSuite()
    {
        g_world = new World();
        World &w = *g_world;
        const char *source = getenv("TV_SOURCE_DIR");
        const char *bin = getenv("TV_BIN_DIR");
        if (!source || !bin) {
            w.why = "TV_SOURCE_DIR and TV_BIN_DIR are not set";
            return;
        }
        w.dir = tvtest::make_temp_dir("/tmp/tv_delivery_peers_");
        if (w.dir.empty()) {
            w.why = "no temporary directory";
            return;
        }
        chmod(w.dir.c_str(), 0755); /* dnsmasq drops to nobody */

        if (run_command({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                         "-days", "2", "-subj", "/CN=mx.test", "-keyout", w.dir + "/key.pem",
                         "-out", w.dir + "/cert.pem"},
                        w.dir + "/openssl.log", 30) != 0) {
            w.why = "openssl could not make a certificate";
            return;
        }

        w.dns_port = pick_port({"127.0.0.1"}, SOCK_DGRAM, kPortLow);
        w.smtp_port = pick_port({kBroken, kReceiverA, kReceiverB, kDown}, SOCK_STREAM, kPortLow);
        if (w.dns_port == 0 || w.smtp_port == 0) {
            w.why = "no free port in 28000-28999";
            return;
        }
        std::string conf = fill_template(
            read_file(std::string(source) + "/tests/integration/delivery/dnsmasq.conf.in"),
            w.dns_port, w.dir);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before dnsmasq is started and reads it.
        std::ofstream(w.dir + "/dnsmasq.conf") << conf;
        // The -k option keeps dnsmasq in the foreground. Otherwise it would fork into the
        // background and the recorded PID would not be that of the running server.
        w.dnsmasq.start({"/usr/sbin/dnsmasq", "-k", "-C", w.dir + "/dnsmasq.conf"},
                        w.dir + "/dnsmasq.log");

        std::string peer = std::string(source) + "/tests/peers/smtp/smtp_peer.py";
        auto receiver = [&](PeerProcess &p, const char *address, const char *name) {
            p.start({"/usr/bin/python3", peer, "--host", address, "--port",
                     std::to_string(w.smtp_port), "--capture", w.dir + "/" + name, "--tls-cert",
                     w.dir + "/cert.pem", "--tls-key", w.dir + "/key.pem", "--lifetime", "240"},
                    w.dir + "/" + name + ".log");
        };
        receiver(w.receiver_a, kReceiverA, "a");
        receiver(w.receiver_b, kReceiverB, "b");
        if (!w.broken.start(kBroken, w.smtp_port)) {
            w.why = "the broken STARTTLS server could not listen";
            return;
        }
        // Launch results are not looked at above; a peer that failed to start shows up here as a
        // port that never opens. The broken server needs no wait, as its start() has already
        // called listen().
        if (!wait_for_port("127.0.0.1", w.dns_port, 10) ||
            !wait_for_port(kReceiverA, w.smtp_port, 20) ||
            !wait_for_port(kReceiverB, w.smtp_port, 20)) {
            w.why = "the peers did not come up; logs in " + w.dir;
            return;
        }

        /* the module, started as the host starts it */
        scripted_host_reset();
        reset_settings();
        pth_set_exe_directory(bin);
        // Has to be written after scripted_host_reset(), whose host supplies base_dir, and before
        // _tpmi_init. The ports chosen above enter the module's settings here.
        std::ofstream(scripted_host().base_dir + "/TOLVANE.INI", std::ios::binary)
            << "[GENERAL]\r\nMYNAME: client.test\r\n[TolvaneE]\r\nPOLL: 100000\r\n"
            << "SERVER_PORT: " << w.smtp_port << "\r\n"
            << "NAMESERVERS: 127.0.0.1:" << w.dns_port << "\r\n"
            << "TIMEOUT: 10\r\nDNS_TIMEOUT: 3\r\nDNS_RETRIES: 1\r\nSSLMODE: 2\r\n"
            << "MAXTHREADS: 4\r\nTRANSCRIPTS: 1\r\nLOGFILE: general.log\r\n";
        tvtest::name_loopback_exchangers(scripted_host().base_dir + "/TOLVANEE.ACL");
        ModuleRecord record{};
        if (_tpmi_init("tolvanee.so", &scripted_host().table, &record) != 1) {
            w.why = "_tpmi_init refused";
            return;
        }
        w.ready = true;
    }

    static void TearDownTestSuite()
    {
        World &w = *g_world;
        // Deliveries must be over before the access list is emptied and the peers stopped, since
        // running threads could still be using both.
        wait_idle();
        /* AclEntry is packed, so the leak checker cannot follow its text
         * pointers: leave no live entries behind */
        live_acl_load("");
        w.broken.stop();
        w.receiver_a.stop();
        w.receiver_b.stop();
        w.dnsmasq.stop();
        // After a failure both directories are kept, so the peer logs and captures can be
        // examined. The peers are stopped first because their logs lie in w.dir.
        if (!w.dir.empty() && ::testing::UnitTest::GetInstance()->Passed()) {
            std::filesystem::remove_all(w.dir);
            std::filesystem::remove_all(scripted_host().base_dir);
        }
        delete g_world;
        g_world = nullptr;
    }

    // Clearing the statistics lets tests expect exact values such as 1. Marks on failed servers
    // and captured messages are not cleared here and carry over from test to test.
    void SetUp() override
    {
        ASSERT_TRUE(g_world->ready) << g_world->why;
        console_reset();
        std::lock_guard<std::recursive_mutex> guard(scripted_host().mutex);
        scripted_host().stats.clear();
    }

    // wait_idle - until every delivery thread has ended (at most 60 s).
    static bool wait_idle() { return wait_delivery_idle(600, 100); }

    // deliver - queue a job and let one scan of the poller run it to its end.
    JobHandle deliver(const std::vector<std::string> &recipients, const std::string &message)
    {
        JobHandle job;
        {
            std::lock_guard<std::recursive_mutex> guard(scripted_host().mutex);
            job = scripted_add_job("<sender@client.test>", recipients, message).handle;
        }
        scan_queue();
        EXPECT_TRUE(wait_idle());
        return job;
    }

    // Returns a copy taken under the lock. Comparing the whole list with a single value also
    // proves that the recipient was given exactly one status, not a retry followed by an
    // acceptance. An index out of range throws from at().
    std::vector<int> statuses(JobHandle job, int recipient)
    {
        std::lock_guard<std::recursive_mutex> guard(scripted_host().mutex);
        return scripted_job(job).recipients.at(static_cast<size_t>(recipient)).statuses;
    }

    // Joins the lines into one string so that tests can search it and compare positions to check
    // the order of events.
    std::string history()
    {
        std::string all;
        for (const std::string &line : history_lines())
            all += line + "\n";
        return all;
    }

    // captured - the JSON lines of the messages a receiver accepted.
    std::vector<std::string> captured(const char *name)
    {
        std::vector<std::string> out;
        std::istringstream in(read_file(g_world->dir + "/" + name + "/messages.jsonl"));
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }

    static const std::string kMessage;
};

// Begins directly with a header line, so a test can put a further header in front of it and still
// have a valid message.
const std::string DeliveryPeers::kMessage =
    "From: Sender <sender@client.test>\r\nSubject: over the wire\r\n"
    "Date: Tue, 22 Dec 2026 16:00:00 +0000\r\n\r\nHello over loopback.\r\n";

TEST_F(DeliveryPeers, PrimaryDownIsDeliveredThroughTheAlternateWithTls)
{
    // An earlier test may already have delivered to this receiver, so exactly one more message is
    // expected instead of a fixed total.
    size_t before = captured("a").size();
    JobHandle job = deliver({"user@alt.test"}, kMessage);
    EXPECT_EQ(statuses(job, 0), std::vector<int>{RCPT_STATUS_ACCEPTED});
    std::vector<std::string> a = captured("a");
    ASSERT_EQ(a.size(), before + 1);
    EXPECT_NE(a.back().find("user@alt.test"), std::string::npos);
    EXPECT_NE(a.back().find("\"tls\": true"), std::string::npos);
    EXPECT_EQ(scripted_stat(STAT_PRIMARY_CONNECT_ERRORS), 1);
    EXPECT_EQ(scripted_stat(STAT_SSL_SUCCESSFUL), 1);
    std::string h = history();
    size_t primary = h.find(std::string("Connecting to ") + kDown);
    size_t alternate = h.find(std::string("Attempting connection to alternate, ") + kReceiverA);
    EXPECT_NE(primary, std::string::npos);
    // Needed besides the order check below: npos is the largest size_t, so a missing alternate
    // line would satisfy EXPECT_LT by itself.
    EXPECT_NE(alternate, std::string::npos);
    EXPECT_LT(primary, alternate);
}

TEST_F(DeliveryPeers, BrokenStarttlsIsMarkedAndAutoFailedNextTime)
{
    JobHandle first = deliver({"user@broken.test"}, kMessage);
    EXPECT_EQ(statuses(first, 0), std::vector<int>{RCPT_STATUS_RETRY});
    EXPECT_EQ(scripted_stat(STAT_SSL_NEGOTIATION_FAILURES), 1);
    EXPECT_EQ(failed_server_check(kBroken, 1), 1);
    EXPECT_NE(history().find("[!] STARTTLS negotiation failed on server 127.0.0.5."),
              std::string::npos);
    // Taken after the first job, so the later comparison does not depend on how many connections
    // that job made.
    int contacts = g_world->broken.connections();

    // Drops the first job's lines, so that the auto-fail message found below can only come from
    // the second job.
    console_reset();
    size_t before = captured("a").size();
    // A different domain whose primary is the same address: the mark follows the server, not the
    // recipient's domain. The alternate, receiver A, takes the message instead.
    JobHandle second = deliver({"user@brokenalt.test"}, kMessage);
    EXPECT_EQ(statuses(second, 0), std::vector<int>{RCPT_STATUS_ACCEPTED});
    EXPECT_EQ(g_world->broken.connections(), contacts) << "the marked server is not contacted";
    EXPECT_EQ(captured("a").size(), before + 1);
    EXPECT_NE(history().find("Auto-failing primary server 127.0.0.5 - currently marked as bad."),
              std::string::npos);
}

TEST_F(DeliveryPeers, TranscriptHoldsTheDialogueOfEachDeliveringConnection)
{
    // The list of transcripts is not cleared between tests, so its length is noted first. Two
    // recipients at two servers must then add one transcript, not two.
    size_t seen;
    {
        std::lock_guard<std::recursive_mutex> guard(scripted_host().mutex);
        seen = scripted_host().transcript_files_seen.size();
    }
    JobHandle job = deliver({"first@one.test", "second@two.test"},
                            "X-Transcript-To: <watcher@client.test>\r\n" + kMessage);
    EXPECT_EQ(statuses(job, 0), std::vector<int>{RCPT_STATUS_ACCEPTED});
    EXPECT_EQ(statuses(job, 1), std::vector<int>{RCPT_STATUS_ACCEPTED});

    std::string transcript;
    {
        std::lock_guard<std::recursive_mutex> guard(scripted_host().mutex);
        ScriptedHost &host = scripted_host();
        ASSERT_EQ(host.transcript_files_seen.size(), seen + 1);
        transcript = host.transcript_files_seen.back();
        ASSERT_FALSE(host.queued.empty());
        EXPECT_TRUE(host.queued.back().submitted);
        EXPECT_EQ(host.queued.back().fields[JOB_FIELD_RECIPIENT], "watcher@client.test");
    }
    size_t a = transcript.find(std::string("Established connection to ") + kReceiverA);
    size_t b = transcript.find(std::string("Established connection to ") + kReceiverB);
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_NE(transcript.find(">> RCPT TO:<first@one.test>"), std::string::npos);
    EXPECT_NE(transcript.find(">> RCPT TO:<second@two.test>"), std::string::npos);
    EXPECT_NE(transcript.find("<< 250"), std::string::npos);
    // The two servers may appear in either order, so the search for the empty line starts at
    // whichever section comes first.
    EXPECT_NE(transcript.find("\r\n\r\n", std::min(a, b)), std::string::npos)
        << "the two sections are separated by an empty line";
    EXPECT_EQ(captured("a").back().find("first@one.test") != std::string::npos, true);
    EXPECT_EQ(captured("b").back().find("second@two.test") != std::string::npos, true);
}

TEST_F(DeliveryPeers, ServerThatMustNotUseSslIsServedInTheClear)
{
    std::string acl = scripted_host().base_dir + "/policy.acl";
    std::ofstream(acl, std::ios::binary) << kReceiverB << ",2\r\n";
    // Adds the loopback names to this list too, because live_acl_load below puts it in place of
    // the one the module was started with. The stream above is closed by then, so its entry is
    // already on disk.
    tvtest::name_loopback_exchangers(acl);
    live_acl_load(acl.c_str());
    JobHandle job = deliver({"plain@two.test"}, kMessage);
    // The usual list is restored before any check, so an ASSERT that leaves the test early cannot
    // pass the policy on to later tests.
    live_acl_load((scripted_host().base_dir + "/TOLVANEE.ACL").c_str());
    EXPECT_EQ(statuses(job, 0), std::vector<int>{RCPT_STATUS_ACCEPTED});
    std::vector<std::string> b = captured("b");
    ASSERT_FALSE(b.empty());
    EXPECT_NE(b.back().find("plain@two.test"), std::string::npos);
    // Together with the statistic below, this tells a deliberate choice of plain text from a TLS
    // attempt that failed: the receiver saw no TLS, and the access list is counted once as the
    // cause.
    EXPECT_NE(b.back().find("\"tls\": false"), std::string::npos);
    EXPECT_EQ(scripted_stat(STAT_SSL_SUPPRESSED_BY_ACL), 1);
}

} // namespace
