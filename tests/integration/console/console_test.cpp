/*
 * console_test.cpp - the web console of a real `tolvane run --console` on a
 * fresh base directory, asked over HTTP on 127.0.0.1: the token rule, /metrics
 * in the exposition format with every counter of the module and the queue
 * store's figures, clicks on Pause
 * and Poll now that reach the module through its status window (and GETs that
 * reach nothing), the queue page's escaping, the queue actions (the access
 * rule, bad requests, a delivery in progress spared, who asked in the host's
 * log), a running job in the connection list, the module's message boxes, and the addresses `run` refuses.
 * Every host is stopped by its PID; every wait is bounded.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <httplib.h>
#include <map>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/statistics.h"
#include "host_harness.h"

namespace {

const char *const LOOPBACK = "127.0.0.1";

/* console_port - a free port of this test's range, spread by process id. */
int console_port()
{
    // The start depends on the process id, so test processes that run side by side begin at
    // different ports: pid 1234 gives 1234 % 400 = 34 and so 31068. The highest start is 31798.
    // Being static, the position carries over from call to call.
    static int next = 31000 + (int)(getpid() % 400) * 2;
    for (int tries = 0; tries < 200; tries++) {
        int port = next;
        // The position moves on before the port is tested, so a port just handed out is not
        // offered again until the range has wrapped from 31999 to 31000. A test that starts its
        // host twice therefore gets another port the second time.
        next = next + 1 > 31999 ? 31000 : next + 1;
        if (port_free(LOOPBACK, port))
            return port;
    }
    // Zero means that 200 ports in a row were taken; start() asserts against it.
    return 0;
}

/* UdpSink - a name server that takes queries and never answers. */
struct UdpSink {
    // The port stays 0 when the socket or every bind fails, so a test must check it before writing
    // it into the INI file. A sink that is local to a test body is closed before TearDown stops
    // the host.
    int fd = -1, port = 0;
    UdpSink()
    {
        // The socket is bound but never read. Queries pile up in its buffer, and the sender gets
        // neither an answer nor the "port unreachable" error a closed port would cause, so it has
        // to sit out its own time-out.
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        // The range ends at 31998. Port 31999 is the name server address that SetUp writes, and a
        // sink must not take it. The console ports overlap this range without harm, because TCP
        // and UDP ports are separate.
        for (int p = 31800; p < 31999 && fd >= 0; p++) {
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)p);
            inet_pton(AF_INET, LOOPBACK, &a.sin_addr);
            if (bind(fd, (struct sockaddr *)&a, sizeof a) == 0) {
                port = p;
                break;
            }
        }
    }
    ~UdpSink()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct Reply {
    int status = 0; /* 0: no answer */
    std::string body;
    httplib::Headers headers;
    std::string header(const char *name) const
    {
        // An absent header and an empty one both give an empty string. Of a header that occurs
        // several times this returns one value, which is why browser_session() walks the
        // Set-Cookie headers itself.
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

/* request - one bounded request; GET unless a form is given. */
Reply request(int port, const std::string &path, const httplib::Headers &headers = {},
              const std::string *form = nullptr)
{
    // A new client for each call keeps no connection or cookie from the one before, so what a
    // request proves about access comes from the headers passed here. The client does not follow
    // redirects by default, so tests see the 303 itself.
    httplib::Client client(LOOPBACK, port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(10, 0);
    client.set_write_timeout(5, 0);
    // The pointer, not the text, picks the method: post() passes an address even for an empty
    // form, and that still goes out as a POST.
    httplib::Result r = form
                            ? client.Post(path, headers, *form, "application/x-www-form-urlencoded")
                            : client.Get(path, headers);
    Reply out;
    // Without an HTTP answer (refused, timed out) the status stays 0, which no real reply has.
    // Polling loops can therefore simply repeat until the status they want appears.
    if (r) {
        out.status = r->status;
        out.body = r->body;
        out.headers = r->headers;
    }
    return out;
}

Reply post(int port, const std::string &path, const std::string &form,
           const httplib::Headers &headers)
{
    return request(port, path, headers, &form);
}

/* post_and_follow - a form, then the page its redirect names (an action's outcome). */
Reply post_and_follow(int port, const std::string &path, const std::string &form,
                      const httplib::Headers &headers)
{
    Reply sent = post(port, path, form, headers);
    return sent.status == 303 ? request(port, sent.header("Location"), headers) : sent;
}

// SetUp only prepares the base directory; the host runs from start() on. A test that needs other
// INI values, a queued job or another program must arrange that before it calls start(). The run
// member holds the pid of a live host or -1, and TearDown relies on it.
class ConsoleHost : public ::testing::Test {
protected:
    std::string work, base, token, program = tolvane_path();
    int port = 0;
    pid_t run = -1;

    void SetUp() override
    {
        work = make_work_dir("console");
        base = work + "/base";
        ASSERT_EQ(tolvane({"init", "--base", base, "--myname", "mail.tolvane.test"}).status, 0);
        set_ini_value(base + "/TOLVANE.INI", "TolvaneE", "POLL", "1");
        // Nothing in these tests listens on this UDP port, so lookups stay on the loopback and
        // find no name server. Tests that need a delivery to hang replace the value with the port
        // of a UdpSink.
        set_ini_value(base + "/TOLVANE.INI", "TolvaneE", "NAMESERVERS", "127.0.0.1:31999");
        set_ini_value(base + "/TOLVANE.INI", "Host", "SHUTDOWN_WAIT", "20s");
    }
    void TearDown() override
    {
        // A test that stops the host itself sets run back to -1, so the pid is not signalled a
        // second time here. For the others this is also a check that the host ends with exit code
        // 0 on SIGTERM. It is an EXPECT, so the work directory is removed either way.
        if (run > 0) {
            EXPECT_EQ(stop(run, SIGTERM), 0) << log();
        }
        remove_tree(work);
    }
    std::string log() { return read_text(work + "/run.log"); }
    /* start - the host with its console; the token once it answers. */
    void start()
    {
        // The assertions in here return from this helper only, not from the test, so callers wrap
        // the call in ASSERT_NO_FATAL_FAILURE.
        port = console_port();
        ASSERT_NE(port, 0);
        std::string address = std::string(LOOPBACK) + ":" + std::to_string(port);
        run = spawn({program, "run", "--base", base, "--console", address}, work + "/run.log");
        // Until the console listens, request() reports status 0. A 401 to a request without a
        // token shows that the server is up and already applies the token rule; only then is the
        // token file read.
        ASSERT_TRUE(wait_until([&] { return request(port, "/").status == 401; }, 20000)) << log();
        token = trim_line(read_text(base + "/console.token"));
        ASSERT_EQ(token.size(), 64u);
    }
    static std::string trim_line(std::string s)
    {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    httplib::Headers bearer() const { return {{"Authorization", "Bearer " + token}}; }
    nlohmann::json status()
    {
        // Parsing with exceptions off turns a malformed body into a discarded value instead of
        // throwing.
        Reply r = request(port, "/api/status", bearer());
        EXPECT_EQ(r.status, 200);
        return nlohmann::json::parse(r.body, nullptr, false);
    }
    static nlohmann::json item(const nlohmann::json &s, int id)
    {
        for (const nlohmann::json &i : s.value("items", nlohmann::json::array()))
            if (i.value("id", 0) == id)
                return i;
        // A null value stands for "no such item". The value() function of the JSON library works
        // on objects only, so reading a field from this null throws instead of giving the caller's
        // default.
        return nlohmann::json();
    }
    /* browser_session - the cookies a browser holds after /?token= and the
     * anti-forgery value of its session (from the live page). */
    void browser_session(httplib::Headers *browser, std::string *csrf)
    {
        // Each Set-Cookie header is cut at its first semicolon, which drops attributes such as
        // HttpOnly, and the remaining name=value pairs are joined with "; " as a browser sends
        // them back.
        Reply once = request(port, "/?token=" + token);
        std::string cookies;
        for (auto it = once.headers.find("Set-Cookie");
             it != once.headers.end() && it->first == "Set-Cookie"; ++it)
            cookies += (cookies.empty() ? "" : "; ") + it->second.substr(0, it->second.find(';'));
        *browser = {{"Cookie", cookies}};
        // The anti-forgery value belongs to the session, so the page must be fetched with the
        // cookies just collected. The value is the text between the end of the marker and the next
        // double quote.
        std::string shell = request(port, "/", *browser).body;
        size_t at = shell.find("name=\"csrf\" content=\"");
        ASSERT_NE(at, std::string::npos) << shell;
        at += std::strlen("name=\"csrf\" content=\"");
        *csrf = shell.substr(at, shell.find('"', at) - at);
    }
    std::string own_origin() const
    {
        return "http://" + std::string(LOOPBACK) + ":" + std::to_string(port);
    }
    /* state - the module's state as `tolvane poll` prints it. */
    std::string state()
    {
        // This is not a mere look: the command also forces a poll, which is why the expected texts
        // begin with "poll forced".
        CommandResult r = tolvane({"poll", "--base", base});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(ConsoleHost, EveryRequestNeedsTheToken)
{
    ASSERT_NO_FATAL_FAILURE(start());
    struct stat st;
    ASSERT_EQ(stat((base + "/console.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

    std::string wrong = token;
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    const httplib::Headers refused[] = {
        {},
        {{"Authorization", "Bearer " + wrong}},
        {{"Authorization", "Basic " + token}},
        {{"Authorization", "Bearer " + token.substr(0, 63)}},
        {{"Cookie", "tolvane_console=" + wrong}},
        {{"Cookie", "other=" + token}},
    };
    for (const char *path : {"/", "/queue", "/stats", "/messages", "/metrics", "/api/status",
                             "/api/queue", "/api/stats", "/nothing"}) {
        for (const httplib::Headers &h : refused) {
            Reply r = request(port, path, h);
            EXPECT_EQ(r.status, 401) << path;
            EXPECT_EQ(r.body.find(token), std::string::npos);
        }
        EXPECT_EQ(request(port, std::string(path) + "?token=" + wrong).status, 401) << path;
    }
    EXPECT_EQ(post(port, "/click", "id=202", {}).status, 401);
    EXPECT_EQ(post(port, "/click", "id=202&token=" + token, {}).status, 401)
        << "a token in a form is no access";
    EXPECT_EQ(request(port, "/").header("WWW-Authenticate").rfind("Bearer", 0), 0u);

    Reply page = request(port, "/", bearer());
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.header("Content-Type").find("text/html"), std::string::npos);
    /* the live page: its script is the console's own, its data comes from /api/view */
    EXPECT_NE(page.body.find("<script src=\"/console.js\"></script>"), std::string::npos)
        << page.body;
    EXPECT_NE(page.header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    Reply script = request(port, "/console.js", bearer());
    EXPECT_EQ(script.status, 200);
    EXPECT_NE(script.header("Content-Type").find("javascript"), std::string::npos);
    /* the status text is the module's own: it follows the module going offline */
    ASSERT_EQ(tolvane({"offline", "--base", base}).status, 0);
    EXPECT_TRUE(wait_until(
        [&] { return item(status(), 102).value("text", std::string()) == "Offline"; }, 5000));
    EXPECT_NE(request(port, "/api/view", bearer()).body.find("\"Offline\""), std::string::npos);
    ASSERT_EQ(tolvane({"online", "--base", base}).status, 0);

    /* the browser's way: the token once in the address, then the cookie */
    Reply once = request(port, "/stats?token=" + token);
    EXPECT_EQ(once.status, 303);
    EXPECT_EQ(once.header("Location"), "/stats");
    std::string cookie = once.header("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    ASSERT_EQ(cookie.rfind("tolvane_console=", 0), 0u) << cookie;
    std::string pair = cookie.substr(0, cookie.find(';'));
    EXPECT_EQ(request(port, "/stats", {{"Cookie", "a=1; " + pair + "; b=2"}}).status, 200);
    EXPECT_EQ(request(port, "//elsewhere.test/?token=" + token).header("Location"), "/")
        << "the redirect stays on the console";
    /* a page of another name resolved to loopback (DNS rebinding) is not answered */
    std::string port_text = ":" + std::to_string(port);
    for (const std::string &host :
         {"rebound.example" + port_text, std::string("127.0.0.1:1"), std::string()}) {
        Reply r = request(port, "/api/view", {{"Host", host}, {"Cookie", pair}});
        EXPECT_EQ(r.status, 421) << host;
        EXPECT_NE(
            r.body.find("answers only as 127.0.0.1" + port_text + " or localhost" + port_text),
            std::string::npos)
            << r.body;
    }
    EXPECT_EQ(request(port, "/stats", {{"Host", "localhost" + port_text}, {"Cookie", pair}}).status,
              200);

    /* never in a log */
    EXPECT_EQ(log().find(token), std::string::npos);
    EXPECT_EQ(read_text(base + "/logs/tolvane.log").find(token), std::string::npos);

    /* the token is the run's: it goes with it, and the next run has another */
    ASSERT_EQ(stop(run, SIGTERM), 0) << log();
    run = -1;
    EXPECT_NE(access((base + "/console.token").c_str(), F_OK), 0);
    std::string first = token;
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_NE(token, first);
    EXPECT_EQ(request(port, "/", {{"Authorization", "Bearer " + first}}).status, 401);
}

TEST_F(ConsoleHost, RequestsAreBoundedInSizeAndTime)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The body is 11 + 102400 = 102411 bytes and begins with a complete click on Pause. A server
    // that cut the body at its limit and acted on the rest would tick the check box, which the
    // check after the 413 would notice.
    std::string big = "id=202&pad=" + std::string(100 * 1024, 'x');
    EXPECT_EQ(post(port, "/click", big, bearer()).status, 413);
    EXPECT_FALSE(item(status(), 202).value("checked", true)) << "an oversized request does nothing";

    /* more silent connections than the server has threads: they are dropped
     * after their time-out and a real request is answered after all */
    std::vector<int> idle;
    for (int i = 0; i < 12; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, LOOPBACK, &a.sin_addr);
        // The connect succeeds as soon as the kernel has queued the connection, without a server
        // thread taking it. That is why all 12 are expected to connect although the threads run
        // out.
        if (connect(fd, (struct sockaddr *)&a, sizeof a) == 0)
            idle.push_back(fd);
        else
            close(fd);
    }
    EXPECT_EQ(idle.size(), 12u);
    // While the threads are occupied a try may end with status 0, so it is repeated. The idle
    // sockets must stay open until this has succeeded; closing them earlier would free the threads
    // without any time-out.
    EXPECT_TRUE(
        wait_until([&] { return request(port, "/api/stats", bearer()).status == 200; }, 30000));
    for (int fd : idle)
        close(fd);
}

/* A sample line of the text exposition format: name{k="v",...} value. */
struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    std::string value;
};

bool metric_name(const std::string &n)
{
    // A name must not be empty or begin with a digit. The casts matter because the character
    // functions are undefined for negative char values, which bytes above 127 can be.
    if (n.empty() || isdigit((unsigned char)n[0]))
        return false;
    for (char c : n)
        if (!isalnum((unsigned char)c) && c != '_' && c != ':')
            return false;
    return true;
}

/* parse_sample - false when the line breaks the format. */
bool parse_sample(const std::string &line, Sample *s)
{
    size_t at = line.find_first_of("{ ");
    if (at == std::string::npos)
        return false;
    s->name = line.substr(0, at);
    if (!metric_name(s->name))
        return false;
    if (line[at] == '{') {
        at++;
        while (at < line.size() && line[at] != '}') {
            size_t eq = line.find('=', at);
            if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"')
                return false;
            std::string key = line.substr(at, eq - at), value;
            if (!metric_name(key))
                return false;
            size_t p = eq + 2;
            for (; p < line.size() && line[p] != '"'; p++) {
                if (line[p] == '\\') {
                    if (++p >= line.size() || (line[p] != '\\' && line[p] != '"' && line[p] != 'n'))
                        return false;
                    value += line[p] == 'n' ? '\n' : line[p];
                } else {
                    value += line[p];
                }
            }
            if (p >= line.size())
                return false;
            s->labels[key] = value;
            at = p + 1;
            if (at < line.size() && line[at] == ',')
                at++;
        }
        if (at >= line.size())
            return false;
        at++;
    }
    if (at >= line.size() || line[at] != ' ')
        return false;
    s->value = line.substr(at + 1);
    /* a count, or a decimal fraction (seconds) */
    size_t point = s->value.find('.');
    std::string digits = s->value;
    if (point != std::string::npos && point > 0 && point + 1 < digits.size())
        digits.erase(point, 1);
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
}

TEST_F(ConsoleHost, MetricsHoldEveryCounterOfTheModule)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Reply r = request(port, "/metrics", bearer());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u)
        << r.header("Content-Type");
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');

    /* the labels the module registered, as `tolvane stats --json` has them */
    CommandResult stats = tolvane({"stats", "--base", base, "--json"});
    ASSERT_EQ(stats.status, 0) << stats.err;
    nlohmann::json sets = nlohmann::json::parse(stats.out, nullptr, false);
    ASSERT_TRUE(sets.is_array());
    std::map<std::string, std::string> registered;
    for (auto &set : sets)
        for (auto &c : set["counters"])
            registered[std::to_string(c["id"].get<int>())] = c["label"].get<std::string>();

    std::map<std::string, std::string> types;
    std::set<std::string> ids, seen, store_operations;
    std::istringstream in(r.body);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            std::istringstream words(line.substr(7));
            std::string name, rest;
            words >> name >> rest;
            EXPECT_TRUE(metric_name(name)) << line;
            if (line[2] == 'T')
                types[name] = rest;
            continue;
        }
        Sample s;
        ASSERT_TRUE(parse_sample(line, &s)) << "not in the exposition format: " << line;
        EXPECT_TRUE(seen.insert(line.substr(0, line.rfind(' '))).second) << "twice: " << line;
        if (s.name.rfind("tolvane_store_operation_seconds_", 0) == 0 &&
            types.count("tolvane_store_operation_seconds") && !types.count(s.name)) {
            /* the summary's _count and _sum come under its one TYPE */
            EXPECT_EQ(types["tolvane_store_operation_seconds"], "summary") << line;
            store_operations.insert(s.labels["operation"]);
            continue;
        }
        EXPECT_FALSE(types[s.name].empty()) << "TYPE must come before " << line;
        if (s.name != "tolvane_events_total")
            continue;
        EXPECT_EQ(types[s.name], "counter") << line;
        EXPECT_EQ(s.value.find('.'), std::string::npos) << "a count: " << line;
        std::string id = s.labels["id"];
        ids.insert(id);
        EXPECT_EQ(s.labels["label"], registered[id]) << line;
        EXPECT_FALSE(s.labels["set"].empty()) << line;
    }
    for (int id = STAT_FIRST; id < STAT_FIRST + STAT_COUNT; id++)
        EXPECT_EQ(ids.count(std::to_string(id)), 1u) << id;
    EXPECT_EQ(ids.size(), (size_t)STAT_COUNT);
    /* and the queue store's figures: the statistics were read through it */
    EXPECT_EQ(store_operations.count("stats_list"), 1u) << r.body;
}

TEST_F(ConsoleHost, PauseAndPollGoThroughTheStatusWindow)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(state(), "poll forced; online, not paused\n");

    /* GETs, whatever they name, change nothing */
    for (const char *path :
         {"/click", "/click?id=202", "/?id=202", "/api/status?id=202", "/queue?id=202&hold=1"})
        EXPECT_NE(request(port, path, bearer()).status, 303) << path;
    EXPECT_EQ(request(port, "/click?id=202", bearer()).status, 405);
    nlohmann::json s = status();
    // The defaults given to value() here are the ones that fail the test, so a field missing from
    // the JSON cannot pass for the right answer. The checks below follow the same pattern.
    EXPECT_FALSE(item(s, 202).value("checked", true));
    EXPECT_FALSE(s["state"].value("paused", true));
    EXPECT_EQ(state(), "poll forced; online, not paused\n");

    /* Pause: the check box, the module's flag and the disabled Poll now */
    Reply click = post(port, "/click", "id=202", bearer());
    EXPECT_EQ(click.status, 303);
    EXPECT_EQ(click.header("Location"), "/");
    EXPECT_EQ(state(), "poll forced; online, paused\n");
    s = status();
    EXPECT_TRUE(item(s, 202).value("checked", false));
    EXPECT_FALSE(item(s, 201).value("enabled", true));
    EXPECT_TRUE(s["state"].value("paused", false));
    EXPECT_EQ(post(port, "/click", "id=201", bearer()).status, 409)
        << "a disabled button takes no click";
    EXPECT_NE(read_text(base + "/logs/tolvanee.log").find("Queue paused from interface"),
              std::string::npos);

    /* bad clicks: no such item, not a number, not a button */
    for (const char *form : {"id=4711", "id=abc", "", "id=102", "id=100"})
        EXPECT_NE(post(port, "/click", form, bearer()).status, 303) << form;

    /* a browser with the cookies: a change needs the console's own origin and the
     * session's anti-forgery value, so a page of another port cannot press Pause */
    httplib::Headers browser;
    std::string csrf;
    ASSERT_NO_FATAL_FAILURE(browser_session(&browser, &csrf));
    std::string own = own_origin();
    struct {
        const char *name;
        std::string origin, form;
    } refused[] = {
        {"no origin, no value", "", "id=202"},
        {"another port of the same host", "http://" + std::string(LOOPBACK) + ":1",
         "id=202&csrf=" + csrf},
        {"own origin, no value", own, "id=202"},
        {"own origin, a wrong value", own, "id=202&csrf=" + std::string(csrf.size(), '0')},
    };
    for (const auto &r : refused) {
        httplib::Headers h = browser;
        // An empty entry means that no Origin header is sent at all, which differs from sending an
        // empty one.
        if (!r.origin.empty())
            h.emplace("Origin", r.origin);
        EXPECT_EQ(post(port, "/click", r.form, h).status, 403) << r.name;
    }
    EXPECT_EQ(state(), "poll forced; online, paused\n") << "nothing of that changed anything";
    browser.emplace("Origin", own);
    // Item 202 is a check box, so the same click that paused the queue now releases it.
    EXPECT_EQ(post(port, "/click", "id=202&csrf=" + csrf, browser).status, 303);
    EXPECT_EQ(state(), "poll forced; online, not paused\n");
    EXPECT_TRUE(item(status(), 201).value("enabled", false));
    EXPECT_EQ(post(port, "/click", "id=201&csrf=" + csrf, browser).status, 303);
    EXPECT_TRUE(wait_until(
        [&] {
            // The type is tested first because get<std::string>() throws on a row that is not a
            // string.
            for (auto &row : item(status(), 100).value("rows", nlohmann::json::array()))
                if (row.is_string() &&
                    row.get<std::string>().find("Forcing poll.") != std::string::npos)
                    return true;
            return false;
        },
        5000))
        << "the module's own handler writes its history line";
}

TEST_F(ConsoleHost, QueuePageEscapesWhatTheQueueHolds)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(tolvane({"pause", "--base", base}).status, 0);
    const std::string hostile = "\"<img/src=x/onerror=alert(1)>\"@dest.test";
    const std::string sender = "\"<script>&\"@origin.test";
    CommandResult sub = tolvane({"submit", "--base", base, "-f", sender, hostile},
                                "Subject: <script>alert(2)</script>\n\nhello\n");
    ASSERT_EQ(sub.status, 0) << sub.err;
    std::string id =
        nlohmann::json::parse(tolvane({"queue", "--base", base, "--json"}).out)[0]["id"];

    /* the queue page and the job's own page (which shows the headers too): the
     * only script is the console's own */
    for (const std::string &path : {std::string("/queue"), "/queue/job?id=" + id}) {
        Reply page = request(port, path, bearer());
        ASSERT_EQ(page.status, 200) << path;
        EXPECT_EQ(page.body.find("<img"), std::string::npos) << page.body;
        size_t script = page.body.find("<script");
        EXPECT_EQ(page.body.compare(script, 37, "<script src=\"/queue.js\"></script>\n</b"), 0)
            << page.body;
        EXPECT_EQ(page.body.find("<script", script + 1), std::string::npos) << page.body;
        EXPECT_NE(page.body.find("&quot;&lt;img/src=x/onerror=alert(1)&gt;&quot;@dest.test"),
                  std::string::npos)
            << page.body;
        EXPECT_NE(page.body.find("&quot;&lt;script&gt;&amp;&quot;@origin.test"), std::string::npos);
    }
    EXPECT_NE(request(port, "/queue/job?id=" + id, bearer())
                  .body.find("Subject: &lt;script&gt;alert(2)&lt;/script&gt;"),
              std::string::npos);
    /* the table's Subject column, sorted by it; a column to sort by that is
     * none is refused with its name escaped */
    EXPECT_NE(request(port, "/queue?sort=subject&dir=desc", bearer())
                  .body.find("<td>&lt;script&gt;alert(2)&lt;/script&gt;</td>"),
              std::string::npos);
    Reply bogus = request(port, "/queue?sort=%3Cb%3E", bearer());
    EXPECT_EQ(bogus.status, 400);
    EXPECT_NE(bogus.body.find("there is no column &#39;&lt;b&gt;&#39; to sort by"),
              std::string::npos)
        << bogus.body;

    /* the same data as the command line's */
    Reply api = request(port, "/api/queue", bearer());
    ASSERT_EQ(api.status, 200);
    CommandResult cli = tolvane({"queue", "--base", base, "--json"});
    ASSERT_EQ(cli.status, 0);
    EXPECT_EQ(nlohmann::json::parse(api.body, nullptr, false),
              nlohmann::json::parse(cli.out, nullptr, false));
    EXPECT_EQ(nlohmann::json::parse(api.body)[0]["recipients"][0]["address"], hostile);
}

TEST_F(ConsoleHost, QueueActionsNameWhoAskedAndSpareADelivery)
{
    UdpSink dns; /* the job stays in delivery, waiting for its name server */
    ASSERT_NE(dns.port, 0);
    set_ini_value(base + "/TOLVANE.INI", "TolvaneE", "NAMESERVERS",
                  "127.0.0.1:" + std::to_string(dns.port));
    set_ini_value(base + "/TOLVANE.INI", "TolvaneE", "DNS_TIMEOUT", "10");
    set_ini_value(base + "/TOLVANE.INI", "TolvaneE", "DNS_RETRIES", "1");
    CommandResult sub =
        tolvane({"submit", "--base", base, "-f", "ann@origin.test", "bob@dest.test"},
                "Subject: t\n\nhello\n");
    ASSERT_EQ(sub.status, 0) << sub.err;
    ASSERT_NO_FATAL_FAILURE(start());
    nlohmann::json job;
    ASSERT_TRUE(wait_until(
        [&] {
            job = nlohmann::json::parse(tolvane({"queue", "--base", base, "--json"}).out)[0];
            return job.value("delivering_pid", 0) > 0;
        },
        15000))
        << log();
    const std::string id = job["id"];
    auto held = [&] {
        return nlohmann::json::parse(tolvane({"queue", "--base", base, "--json"}).out)[0].value(
            "held", false);
    };

    httplib::Headers browser;
    std::string csrf;
    ASSERT_NO_FATAL_FAILURE(browser_session(&browser, &csrf));
    browser.emplace("Origin", own_origin());
    EXPECT_EQ(post(port, "/queue/act", "do=hold+" + id, browser).status, 403)
        << "a change without the session's anti-forgery value";
    EXPECT_EQ(request(port, "/queue/act?do=hold+" + id, browser).status, 405);
    EXPECT_FALSE(held());

    struct {
        std::string form;
        const char *says;
    } refused[] = {
        {"do=frobnicate+" + id, "&quot;action&quot; is hold, release, delete, bounce or retry"},
        {"do=hold", "no job was checked"},
        {"do=", "no action was asked for"},
        {"do=hold+zz", "&#39;zz&#39; is not a job identifier"},
        {"do=hold&id=" + id + "&id=fffff", "there is no job fffff in the queue"},
    };
    for (const auto &r : refused) {
        Reply page = post_and_follow(port, "/queue/act", r.form + "&csrf=" + csrf, browser);
        EXPECT_EQ(page.status, 400) << r.form;
        EXPECT_NE(page.body.find(r.says), std::string::npos) << r.form << "\n" << page.body;
    }
    EXPECT_FALSE(held()) << "a request with a job that does not exist does nothing";
    /* the answer to an action is a redirect to the page that shows it, so a
     * reload does not send the action again */
    std::string nothing = "do=&state=pending&csrf=" + csrf;
    Reply sent = request(port, "/queue/act", browser, &nothing);
    EXPECT_EQ(sent.status, 303);
    std::string shown = sent.header("Location");
    EXPECT_EQ(shown.rfind("/queue?page=1&state=pending&done=", 0), 0u) << shown;
    EXPECT_NE(request(port, shown, browser).body.find("no action was asked for"),
              std::string::npos);
    EXPECT_EQ(request(port, shown, bearer()).body.find("no action was asked for"),
              std::string::npos)
        << "shown to the session that asked only";

    /* a delete under the delivery is refused once the wait is over, and the
     * hold taken for the wait is given back */
    httplib::Client client(LOOPBACK, port);
    client.set_read_timeout(20, 0);
    httplib::Result api =
        client.Post("/api/queue/admin", bearer(),
                    nlohmann::json({{"action", "delete"}, {"ids", {id}}, {"wait", 1}}).dump(),
                    "application/json");
    ASSERT_TRUE(api);
    EXPECT_EQ(api->status, 200);
    nlohmann::json reply = nlohmann::json::parse(api->body, nullptr, false);
    EXPECT_EQ(reply.value("done", -1), 0) << api->body;
    EXPECT_NE(api->body.find("is being delivered by pid"), std::string::npos) << api->body;
    EXPECT_FALSE(held());
    EXPECT_EQ(request(port, "/api/queue/job?id=" + id, bearer()).status, 200) << "still queued";

    /* the checked jobs from the page, with the session in the host's log */
    Reply page = post_and_follow(port, "/queue/act", "do=hold&id=" + id + "&csrf=" + csrf, browser);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(id + ": held (the delivery in progress ends as it will)"),
              std::string::npos)
        << page.body;
    EXPECT_TRUE(held());
    std::string host_log = read_text(base + "/logs/tolvane.log");
    EXPECT_NE(host_log.find("queue: hold of job " + id +
                            " (from ann@origin.test, 1 recipient) asked by the web console, "
                            "session "),
              std::string::npos)
        << host_log;
    EXPECT_NE(host_log.find("queue: delete of job " + id +
                            " (from ann@origin.test, 1 recipient) "
                            "asked by a program with the console's token from 127.0.0.1: is "
                            "being delivered"),
              std::string::npos)
        << host_log;
    EXPECT_EQ(host_log.find(csrf), std::string::npos);
}

TEST_F(ConsoleHost, RunningJobShowsInTheConnectionList)
{
    UdpSink dns; /* the job waits for its name server while the test looks */
    ASSERT_NE(dns.port, 0);
    set_ini_value(base + "/TOLVANE.INI", "TolvaneE", "NAMESERVERS",
                  "127.0.0.1:" + std::to_string(dns.port));
    set_ini_value(base + "/TOLVANE.INI", "TolvaneE", "DNS_TIMEOUT", "8");
    set_ini_value(base + "/TOLVANE.INI", "TolvaneE", "DNS_RETRIES", "1");
    CommandResult sub =
        tolvane({"submit", "--base", base, "-f", "ann@origin.test", "bob@dest.test"},
                "Subject: t\n\nhello\n");
    ASSERT_EQ(sub.status, 0) << sub.err;
    std::string id =
        nlohmann::json::parse(tolvane({"queue", "--base", base, "--json"}).out)[0]["id"]
            .get<std::string>();
    ASSERT_NO_FATAL_FAILURE(start());

    /* the row is drawn as soon as the job is taken, without progress until the
     * job's thread has begun; then it names the job */
    const std::string processing = "processing job " + id;
    // The expectation inside the loop applies to the rows seen on every try, so a row with
    // progress text for anything but this job fails the test even if a later try succeeds.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const nlohmann::json &row :
                 item(status(), 99).value("rows", nlohmann::json::array())) {
                std::string progress = row.value("progress", std::string());
                EXPECT_TRUE(progress.empty() || progress.find(processing) != std::string::npos)
                    << row.dump();
                if (!progress.empty())
                    return true;
            }
            return false;
        },
        15000))
        << log();
    // The job may end between the last status request and this one, so an empty list is accepted
    // as well as the row.
    Reply view = request(port, "/api/view", bearer());
    EXPECT_TRUE(view.body.find(processing) != std::string::npos ||
                view.body.find("\"rows\":[]") != std::string::npos)
        << view.body;
    /* when the job is over its row goes and its lines are history */
    EXPECT_TRUE(wait_until(
        [&] { return item(status(), 99).value("rows", nlohmann::json::array()).empty(); }, 40000));
}

TEST(ConsoleRun, RefusesBadOrWideAddresses)
{
    std::string work = make_work_dir("console-args");
    std::string base = work + "/base";
    ASSERT_EQ(tolvane({"init", "--base", base}).status, 0);
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"--console", "10.1.2.3:31000"}, "--console-any"},
        {{"--console", "0.0.0.0:31000"}, "--console-any"},
        {{"--console", "[2001:db8::1]:31000"}, "--console-any"},
        {{"--console", "mail.example.test:31000"}, "IP address"},
        {{"--console", "127.0.0.1"}, "ADDR:PORT"},
        {{"--console", "127.0.0.1:0"}, "port"},
        {{"--console", "127.0.0.1:65536"}, "port"},
        {{"--console", "127.0.0.1:80x"}, "port"},
        {{"--console", "[::1]31000"}, "brackets"},
        {{"--console"}, "ADDR:PORT"},
        {{"--console-any"}, "--console"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"run", "--base", base};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CommandResult r = tolvane(args);
        EXPECT_EQ(r.status, 64) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(access((base + "/console.token").c_str(), F_OK), 0);
    }
    EXPECT_NE(tolvane({"help", "run"}).out.find("--console-any"), std::string::npos);

    /* a port that is taken stops the run before the module starts */
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, LOOPBACK, &a.sin_addr);
    int port = 0;
    for (int p = 31900; p < 31999 && !port; p++) {
        a.sin_port = htons((uint16_t)p);
        if (bind(fd, (struct sockaddr *)&a, sizeof a) == 0 && listen(fd, 1) == 0)
            port = p;
    }
    ASSERT_NE(port, 0);
    CommandResult r = tolvane(
        {"run", "--base", base, "--console", std::string(LOOPBACK) + ":" + std::to_string(port)});
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot serve the console"), std::string::npos) << r.err;
    EXPECT_NE(access((base + "/console.token").c_str(), F_OK), 0);
    remove_tree(work);
}

/* copy_file - for a program directory of the test's own. */
void copy_file(const std::string &from, const std::string &to)
{
    // Writing the text sets the content only, so the mode is set afterwards; without the execute
    // bit the copied program could not be started.
    write_text(to, read_text(from));
    chmod(to.c_str(), 0700);
}

TEST_F(ConsoleHost, MessageBoxesOfTheModuleAreListed)
{
    /* the program beside a module but without its DNS library: the module says
     * so in a message box while it starts, before the console is up */
    std::string bin = work + "/bin", built = tolvane_path();
    built = built.substr(0, built.rfind('/'));
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    for (const char *f : {"tolvane", "tolvanee.so", "libbaselib.so", "libpxui.so", "libtcpip.so"})
        copy_file(built + "/" + f, bin + "/" + f);
    // start() spawns whatever this member names, so it is replaced before the call.
    program = bin + "/tolvane";
    ASSERT_NO_FATAL_FAILURE(start());

    Reply page = request(port, "/messages", bearer());
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Failed loading DNS services"), std::string::npos) << page.body;
    EXPECT_NE(request(port, "/api/view", bearer()).body.find("Failed loading DNS services"),
              std::string::npos);
    nlohmann::json messages = status()["messages"];
    ASSERT_EQ(messages.size(), 1u) << messages.dump();
    EXPECT_EQ(messages[0]["kind"], "message-box");
    EXPECT_FALSE(messages[0]["caption"].get<std::string>().empty());
    /* and, as before, in the log and on standard error */
    EXPECT_NE(log().find("Failed loading DNS services"), std::string::npos);
    EXPECT_NE(read_text(base + "/logs/tolvane.log").find("Failed loading DNS services"),
              std::string::npos);
}

} // namespace
