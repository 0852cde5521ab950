/*
 * cluster_test.cpp - three hosts, each with a base directory of its own,
 * deliver one queue in a PostgreSQL server that the test starts on loopback,
 * through dnsmasq to two smtp-sink processes (the equal-preference exchangers
 * of the test domain), which write every transaction they accept to a file.
 * Every recipient must arrive exactly once; when one host is killed with
 * SIGKILL mid-delivery, its jobs go to the others once their leases expire
 * and only recipients of the jobs it held at the kill may arrive twice; when
 * the database restarts during delivery, nothing is lost and the hosts carry
 * on by themselves.
 *
 * Messages go into the queue through the host's own queueing code (this test
 * links it). TV_CLUSTER_MESSAGES sets the size of the first case (default
 * 3000). Every process is started here and ended by its PID.
 */
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "system/host/queue/queue_message.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/clock.h"
#include "tests/support/pg_server.h"
#include "tests/support/process_helpers.h"

using namespace tolvane::host;

namespace {

const int PG_PORT = 27432, DNS_PORT = 27153, SINK_PORT = 27125;
const char *const SINKS[] = {"127.0.0.2", "127.0.0.3"};
const char *const DOMAIN = "cluster.test";
const int HOSTS = 3;

/* The peers of the binary: the database, DNS and the sinks, up for every case. */
struct Peers {
    tvtest::PgServer pg{PG_PORT};
    std::string dir, problem;
    std::vector<pid_t> pids;
    std::vector<std::string> dumps;
};
Peers &peers()
{
    static Peers p;
    return p;
}

class ClusterEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        Peers &p = peers();
        p.dir = tvtest::make_temp_dir("/tmp/tv-cluster-");
        chmod(p.dir.c_str(), 0777); /* smtp-sink writes as nobody */
        p.problem = p.pg.start();
        if (!p.problem.empty())
            return;
        tvtest::StartOptions o;
        o.log = p.dir + "/dnsmasq.log";
        o.die_with_parent = true;
        std::string mx = std::string(DOMAIN);
        p.pids.push_back(tvtest::start_process(
            {"/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null",
             "--port=" + std::to_string(DNS_PORT), "--listen-address=127.0.0.1",
             "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root",
             "--mx-host=" + mx + ",mx1." + mx + ",10", "--mx-host=" + mx + ",mx2." + mx + ",10",
             "--host-record=mx1." + mx + "," + SINKS[0], "--host-record=mx2." + mx + "," + SINKS[1],
             "--local=/test/"},
            o));
        for (const char *sink : SINKS) {
            tvtest::StartOptions so;
            so.log = p.dir + "/sink-" + sink + ".log";
            so.die_with_parent = true;
            std::string dump = p.dir + "/dump-" + sink;
            tvtest::write_file(dump, "");
            chmod(dump.c_str(), 0666); /* the sink appends to it as nobody */
            p.dumps.push_back(dump);
            p.pids.push_back(
                tvtest::start_process({"/usr/sbin/smtp-sink", "-u", "nobody", "-D", dump,
                                       std::string(sink) + ":" + std::to_string(SINK_PORT), "256"},
                                      so));
        }
        for (const char *sink : SINKS)
            if (!tvtest::wait_for_port(sink, SINK_PORT, 10))
                p.problem = std::string("smtp-sink on ") + sink + " did not come up";
    }
    void TearDown() override
    {
        Peers &p = peers();
        for (pid_t pid : p.pids)
            if (pid > 0)
                tvtest::stop_process(pid, SIGTERM, 5000);
        p.pg.stop();
        if (!::testing::UnitTest::GetInstance()->Failed() && getenv("TV_CLUSTER_KEEP") == nullptr)
            tvtest::remove_tree(p.dir);
    }
};
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

/* One host of the cluster: a base directory and its `tolvane run`. */
struct Host {
    std::string id, base;
    pid_t pid = -1;
};

class Cluster : public ::testing::Test {
protected:
    std::string db, url;
    std::vector<Host> hosts;
    std::vector<size_t> dump_start; /* where this case's transactions begin in each dump */
    std::string bin = tvtest::bin_dir() + "/tolvane";

    void SetUp() override
    {
        ASSERT_EQ(peers().problem, "") << "the peers could not be started";
        db = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(peers().pg.create_database(db), "");
        url = peers().pg.url(db);
        for (const std::string &d : peers().dumps)
            dump_start.push_back(tvtest::read_file(d).size());
        for (int i = 0; i < HOSTS; i++) {
            Host h;
            h.id = "host" + std::to_string(i + 1);
            h.base = peers().dir + "/" + db + "-" + h.id;
            int status = 0;
            tvtest::StartOptions o;
            o.log = peers().dir + "/init.log";
            ASSERT_TRUE(tvtest::run_process(
                {bin, "init", "--base", h.base, "--myname", h.id + ".tolvane.test", "--queue", url},
                o, 60000, &status));
            ASSERT_EQ(tvtest::exit_code(status), 0) << tvtest::read_file(o.log);
            std::string ini = tvtest::read_file(h.base + "/TOLVANE.INI");
            set(&ini, "Host", "HOST_ID", h.id);
            set(&ini, "Host", "LEASE_TIME", "8s");
            set(&ini, "Host", "SHUTDOWN_WAIT", "20s");
            set(&ini, "TolvaneE", "POLL", "1");
            set(&ini, "TolvaneE", "MAXTHREADS", "10");
            set(&ini, "TolvaneE", "SERVER_PORT", std::to_string(SINK_PORT));
            set(&ini, "TolvaneE", "NAMESERVERS", "127.0.0.1:" + std::to_string(DNS_PORT));
            set(&ini, "TolvaneE", "TIMEOUT", "20");
            ASSERT_TRUE(tvtest::write_file(h.base + "/TOLVANE.INI", ini));
            ASSERT_TRUE(tvtest::name_loopback_exchangers(h.base + "/TOLVANEE.ACL"));
            hosts.push_back(h);
        }
        /* this process queues the messages into the same database */
        host_settings_defaults(&g_host_settings, peers().dir);
        g_host_settings.host_id = "filler";
        g_host_settings.queue_database = url;
        std::string error;
        ASSERT_EQ(open_queue_store(peers().dir, &error), 1) << error;
    }
    void TearDown() override
    {
        for (Host &h : hosts)
            stop(h, SIGKILL);
        close_queue_store();
    }
    /* set - KEY: VALUE in [section], replacing the key or adding it */
    static void set(std::string *ini, const std::string &section, const std::string &key,
                    const std::string &value)
    {
        size_t s = ini->find("[" + section + "]");
        ASSERT_NE(s, std::string::npos);
        size_t end = ini->find("\n[", s + 1);
        size_t k = ini->find("\n" + key + ":", s);
        if (k != std::string::npos && (end == std::string::npos || k < end)) {
            size_t eol = ini->find('\n', k + 1);
            ini->replace(k + 1, eol - k - 1, key + ": " + value);
        } else {
            ini->insert(end == std::string::npos ? ini->size() : end + 1,
                        key + ": " + value + "\n");
        }
    }
    void start(Host &h)
    {
        tvtest::StartOptions o;
        o.log = h.base + "/run.log";
        o.append_log = true;
        o.input_null = true;
        o.die_with_parent = true;
        h.pid = tvtest::start_process({bin, "run", "--base", h.base}, o);
        ASSERT_GT(h.pid, 0);
    }
    /* stop - the run ended by its PID; its exit code (128 + signal when killed) */
    int stop(Host &h, int sig)
    {
        if (h.pid <= 0)
            return -1;
        int status = 0;
        tvtest::stop_process(h.pid, sig, 30000, &status);
        h.pid = -1;
        return tvtest::exit_code(status);
    }
    /* fill - n messages of two recipients each; the recipients */
    std::vector<std::string> fill(int n)
    {
        std::vector<std::string> rcpts;
        for (int i = 0; i < n; i++) {
            std::string a = "m" + std::to_string(i) + "a@" + DOMAIN;
            std::string b = "m" + std::to_string(i) + "b@" + DOMAIN;
            std::string error;
            std::string data = "From: s@client.test\nSubject: message " + std::to_string(i) +
                               "\n\n" + std::string(1500, 'x') + "\n";
            EXPECT_GT(queue_message("s@client.test", {a, b}, data, JOB_KIND_MESSAGE, &error), 0)
                << error;
            rcpts.push_back(a);
            rcpts.push_back(b);
        }
        return rcpts;
    }
    /* jobs_left - jobs in the shared queue */
    int64_t jobs_left()
    {
        JobPage page;
        JobQuery q;
        q.limit = 1;
        if (!queue_store().select_jobs(q, &page))
            return -1;
        return page.total;
    }
    /* arrivals - how often each recipient arrived at the sinks in this case */
    std::map<std::string, int> arrivals()
    {
        std::map<std::string, int> seen;
        for (size_t i = 0; i < peers().dumps.size(); i++) {
            std::string text = tvtest::read_file(peers().dumps[i]).substr(dump_start[i]);
            size_t at = 0;
            const std::string tag = "\nX-Rcpt-Args: <";
            text = "\n" + text;
            while ((at = text.find(tag, at)) != std::string::npos) {
                at += tag.size();
                size_t close = text.find('>', at);
                seen[text.substr(at, close - at)]++;
            }
        }
        return seen;
    }
    /* delivered - recipients that arrived at least once */
    size_t delivered() { return arrivals().size(); }
    /* wait_drained - the queue empty within seconds */
    bool wait_drained(int seconds)
    {
        return tvtest::wait_until([&] { return jobs_left() == 0; }, seconds * 1000, 250);
    }
    /* leased_by - recipients of the jobs whose lease the host holds now */
    std::set<std::string> leased_by(const std::string &host)
    {
        std::set<std::string> out;
        std::vector<StoreJob> jobs;
        queue_store().list_jobs(&jobs);
        for (const StoreJob &j : jobs)
            if (j.lease_host == host)
                for (const StoreRecipient &r : j.recipients)
                    out.insert(r.address);
        return out;
    }
    std::string logs(const Host &h) { return tvtest::read_file(h.base + "/logs/tolvane.log"); }
};

int messages_of_first_case()
{
    const char *n = getenv("TV_CLUSTER_MESSAGES");
    return n && atoi(n) > 0 ? atoi(n) : 3000;
}

TEST_F(Cluster, ThreeHostsDeliverOneQueueExactlyOnce)
{
    std::vector<std::string> rcpts = fill(messages_of_first_case());
    int64_t started = unix_time_now();
    for (Host &h : hosts)
        start(h);
    ASSERT_TRUE(wait_drained(600)) << jobs_left() << " jobs left";
    int64_t took = unix_time_now() - started;
    for (Host &h : hosts)
        EXPECT_EQ(stop(h, SIGTERM), 0) << h.id << ": " << tvtest::read_file(h.base + "/run.log");
    std::map<std::string, int> seen = arrivals();
    int missing = 0, twice = 0;
    for (const std::string &r : rcpts) {
        missing += seen.count(r) == 0;
        twice += seen.count(r) && seen[r] > 1;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(seen.size(), rcpts.size());
    /* every host took part, and the statistics sum over the cluster */
    int status = 0;
    tvtest::StartOptions o;
    o.log = peers().dir + "/stats.json";
    ASSERT_TRUE(tvtest::run_process({bin, "stats", "--base", hosts[0].base, "--cluster", "--json"},
                                    o, 60000, &status));
    nlohmann::json stats = nlohmann::json::parse(tvtest::read_file(o.log), nullptr, false);
    ASSERT_TRUE(stats.is_object()) << tvtest::read_file(o.log);
    std::set<std::string> counted;
    for (auto &h : stats["hosts"])
        counted.insert(h["host"].get<std::string>());
    EXPECT_EQ(counted, (std::set<std::string>{"host1", "host2", "host3"}));
    fprintf(stderr, "[cluster] %zu recipients of %zu messages delivered by %d hosts in %lld s\n",
            rcpts.size(), rcpts.size() / 2, HOSTS, (long long)took);
}

/* Claimed batches and the per-destination hand-out: with room for two runs of
 * the one destination, each host waits for room (or gives a claimed job back),
 * and every recipient still arrives exactly once. */
TEST_F(Cluster, ClaimedBatchesKeepToADestinationsLimit)
{
    std::vector<std::string> rcpts = fill(60);
    for (Host &h : hosts) {
        std::string ini = tvtest::read_file(h.base + "/TOLVANE.INI");
        set(&ini, "Host", "DEST_CONCURRENCY", "2");
        ASSERT_TRUE(tvtest::write_file(h.base + "/TOLVANE.INI", ini));
        start(h);
    }
    ASSERT_TRUE(wait_drained(120)) << jobs_left() << " jobs left";
    for (Host &h : hosts)
        EXPECT_EQ(stop(h, SIGTERM), 0) << h.id << ": " << tvtest::read_file(h.base + "/run.log");
    std::map<std::string, int> seen = arrivals();
    EXPECT_EQ(seen.size(), rcpts.size());
    for (const std::string &r : rcpts)
        EXPECT_EQ(seen[r], 1) << r;
}

TEST_F(Cluster, AKilledHostsJobsAreTakenOverAfterItsLeasesExpire)
{
    std::vector<std::string> rcpts = fill(1200);
    for (Host &h : hosts)
        start(h);
    ASSERT_TRUE(tvtest::wait_until([&] { return delivered() >= rcpts.size() / 4; }, 300000, 20));
    EXPECT_EQ(stop(hosts[1], SIGKILL), 128 + SIGKILL);
    /* what host2 held at the kill: only these may arrive twice */
    std::set<std::string> in_flight = leased_by("host2");
    int64_t killed = unix_time_now();
    ASSERT_TRUE(wait_drained(600)) << jobs_left() << " jobs left";
    int64_t drained = unix_time_now();
    for (Host &h : hosts)
        stop(h, SIGTERM);
    std::map<std::string, int> seen = arrivals();
    int missing = 0, twice = 0, twice_outside = 0;
    for (const std::string &r : rcpts) {
        missing += seen.count(r) == 0;
        if (seen.count(r) && seen[r] > 1) {
            twice++;
            twice_outside += in_flight.count(r) == 0;
            EXPECT_EQ(seen[r], 2) << r;
        }
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(twice_outside, 0) << "duplicates outside the jobs in flight at the kill";
    EXPECT_LE((size_t)twice, in_flight.size());
    fprintf(stderr,
            "[cluster] SIGKILL of host2: %zu recipients in its %zu leased jobs, %d arrived "
            "twice, queue drained %lld s after the kill\n",
            in_flight.size(), in_flight.size() / 2, twice, (long long)(drained - killed));
}

TEST_F(Cluster, TheDatabaseRestartsDuringDeliveryAndNothingIsLost)
{
    std::vector<std::string> rcpts = fill(1200);
    for (Host &h : hosts)
        start(h);
    ASSERT_TRUE(tvtest::wait_until([&] { return delivered() >= rcpts.size() / 4; }, 300000, 20));
    close_queue_store();
    peers().pg.stop();
    size_t during = delivered();
    sleep(2);
    ASSERT_EQ(peers().pg.start(), "");
    std::string error;
    ASSERT_EQ(open_queue_store(peers().dir, &error), 1) << error;
    ASSERT_TRUE(wait_drained(600)) << jobs_left() << " jobs left";
    for (Host &h : hosts) {
        /* the others may drain the queue before a host's next try to connect
         * (1, 2, 4, then 8 s apart): each gets that long to come back */
        EXPECT_TRUE(tvtest::wait_until(
            [&] { return logs(h).find("reachable again") != std::string::npos; }, 30000, 200))
            << h.id;
        EXPECT_GT(h.pid, 0);
        EXPECT_EQ(stop(h, SIGTERM), 0) << h.id << " did not carry on";
        EXPECT_NE(logs(h).find("unreachable"), std::string::npos) << h.id;
    }
    std::map<std::string, int> seen = arrivals();
    int missing = 0, twice = 0;
    for (const std::string &r : rcpts) {
        missing += seen.count(r) == 0;
        twice += seen.count(r) && seen[r] > 1;
    }
    EXPECT_EQ(missing, 0);
    fprintf(stderr,
            "[cluster] database restarted after %zu of %zu recipients: none lost, %d arrived "
            "twice\n",
            during, rcpts.size(), twice);
}

} // namespace
