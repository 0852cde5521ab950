// The delivery job against the scripted host and network: server choice and
// fail-over, the access list and failed-server checks, the STARTTLS policy and
// the secure requirement, the resolution pass, the ways out, and what every
// recipient, statistic, note, progress line and log line becomes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/statistics.h"
#include "delivery/dns_adapter.h"
#include "delivery/failed_servers.h"
#include "diag/console_history.h"
#include "tests/unit/delivery/delivery_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// server - the address of server n (1-4) of test case c.
std::string server(int c, int n)
{
    return "10." + std::to_string(c) + ".0." + std::to_string(n);
}

// tried - the servers the job tried, in order, from its progress lines.
Strings tried(const Strings &lines)
{
    // The two texts must match the job's progress lines to the last blank, since what follows the
    // prefix is taken whole as the address. A change of wording in the job would make this list
    // come back empty rather than wrong.
    const std::string primary = "Connecting to ";
    const std::string alternate = "Attempting connection to alternate, ";
    Strings out;
    for (const std::string &l : lines) {
        // rfind with start position 0 can match only at the beginning of the line, so this is a
        // prefix test; a line that merely mentions the text further on is not counted as an
        // attempt.
        if (l.rfind(primary, 0) == 0)
            out.push_back(l.substr(primary.size()));
        else if (l.rfind(alternate, 0) == 0)
            out.push_back(l.substr(alternate.size()));
    }
    return out;
}

// Whole lines are compared, not parts of them: a line with a time stamp or a log class in front
// matches only when the text given includes it.
bool contains(const Strings &lines, const std::string &text)
{
    for (const std::string &l : lines)
        if (l == text)
            return true;
    return false;
}

// Used where a line must appear an exact number of times, which contains() cannot tell. As there,
// a line counts only when it equals the text in full.
int count_of(const Strings &lines, const std::string &text)
{
    int n = 0;
    for (const std::string &l : lines)
        n += l == text;
    return n;
}

// The scripted server keeps commands with their line ending, so the caller passes "QUIT\r\n", not
// "QUIT".
bool sent(const ScriptedServer &s, const std::string &command)
{
    for (const std::string &c : s.commands)
        if (c == command)
            return true;
    return false;
}

using DeliveryJob = DeliveryTest;

// The table pins the rule field = (attempts / 3) % 4 in whole numbers: three attempts on each of
// the four fields, then round again. 5 gives 1, 11 gives 3, 12 wraps to 0, and 16 gives 5 % 4 = 1.
TEST_F(DeliveryJob, PrimaryFieldFollowsTheAttempts)
{
    struct Case {
        int attempts, field;
    } cases[] = {{0, 0}, {2, 0}, {3, 1}, {5, 1}, {6, 2}, {8, 2}, {9, 3}, {11, 3}, {12, 0}, {16, 1}};
    int c = 0;
    for (const Case &k : cases) {
        c++;
        Strings fields = {server(c, 1), server(c, 2), server(c, 3), server(c, 4)};
        // All four servers are up, so a wrong choice of field shows as a message in the wrong
        // place instead of being hidden by a fail-over.
        for (const std::string &f : fields)
            scripted_server(f);
        JobHandle job = add_job({"r@d.test"}, {fields});
        scripted_job(job).recipients[0].attempts = k.attempts;
        run_job(job);
        for (int f = 0; f < 4; f++)
            EXPECT_EQ(scripted_server(fields[f]).messages.size(), f == k.field ? 1u : 0u)
                << "attempts " << k.attempts << ", field " << f;
        // Comparing the whole list also catches a status reported twice for the same recipient.
        EXPECT_EQ(statuses(job, 0), std::vector<int>{RCPT_STATUS_ACCEPTED});
    }
}

// Four attempts select field 1 (4 / 3), which is empty in both jobs. The first job has a server in
// field 0 to fall back to; the second has none anywhere and must end in a quiet retry, with no
// note and no connection attempt.
TEST_F(DeliveryJob, EmptyFieldsFallBackToFieldZeroOrRetry)
{
    scripted_server("10.0.0.1");
    JobHandle fallback = add_job({"r@d.test"}, {{"10.0.0.1", "000.0.0.0"}});
    scripted_job(fallback).recipients[0].attempts = 4;
    run_job(fallback);
    EXPECT_EQ(scripted_server("10.0.0.1").messages.size(), 1u);

    // The first job's "Connecting to" line is still in the history and would otherwise be taken
    // for an attempt of the second job.
    console_reset();
    JobHandle none = add_job({"r@d.test"}, {});
    scripted_job(none).recipients[0].attempts = 4;
    run_job(none);
    EXPECT_EQ(statuses(none, 0), std::vector<int>{RCPT_STATUS_RETRY});
    EXPECT_TRUE(notes(none).empty());
    EXPECT_TRUE(tried(history()).empty());
}

// The alternates follow the primary in field order and wrap from field 3 to field 0, skipping
// gaps. With 6 attempts the primary is field 2, giving C, D, A, B; with 4 it is field 1, and the
// gap at C leaves B, D, A.
TEST_F(DeliveryJob, FailOverFollowsTheCycleOfFields)
{
    struct Case {
        const char *name;
        int attempts;
        Strings fields; /* "-" an empty field */
        Strings down;
        Strings order; /* servers tried */
        std::string delivered_by;
    } cases[] = {
        {"field 2 first, all down",
         6,
         {"A", "B", "C", "D"},
         {"A", "B", "C", "D"},
         {"C", "D", "A", "B"},
         ""},
        {"field 1 first, gap passed over",
         4,
         {"A", "B", "-", "D"},
         {"A", "B", "D"},
         {"B", "D", "A"},
         ""},
        {"alternate carries", 4, {"A", "B", "-", "D"}, {"B"}, {"B", "D"}, "D"},
    };
    int c = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c++;
        // The cases share one world, so the history and the statistics are emptied by hand here,
        // and the log file at the end of the loop. Otherwise the attempts and error counts of
        // earlier cases would add up.
        console_reset();
        scripted_host().stats.clear();
        auto address = [c](const std::string &name) {
            return name == "-" ? std::string("000.0.0.0") : server(c, name[0] - 'A' + 1);
        };
        Strings fields;
        for (const std::string &f : k.fields) {
            fields.push_back(address(f));
            if (f != "-")
                scripted_server(address(f));
        }
        for (const std::string &d : k.down)
            scripted_server(address(d)).refuse_connect = true;
        /* a second recipient that lists the primary only as its last field, and
         * a third that does not list it at all */
        std::string primary = address(k.order[0]);
        // r2 belongs to the first recipient's group because one of its fields, whichever it is,
        // names the primary. It then shares that group's fate, even on an alternate it does not
        // list. r3 must stay out of the group and get its own connection.
        JobHandle job =
            add_job({"r1@d.test", "r2@e.test", "r3@f.test"},
                    {fields, {"000.0.0.0", "000.0.0.0", "000.0.0.0", primary}, {server(c, 9)}});
        scripted_job(job).recipients[0].attempts = k.attempts;
        scripted_server(server(c, 9));
        run_job(job);

        Strings expected_order;
        for (const std::string &o : k.order)
            expected_order.push_back(address(o));
        // Coming last, this entry also shows that a group whose servers are all down does not end
        // the job: the next group is still served.
        expected_order.push_back(server(c, 9)); /* the third recipient's own group */
        EXPECT_EQ(tried(history()), expected_order);

        if (k.delivered_by.empty()) {
            EXPECT_EQ(statuses(job, 0), std::vector<int>{RCPT_STATUS_RETRY});
            EXPECT_EQ(statuses(job, 1), std::vector<int>{RCPT_STATUS_RETRY});
            // One error is counted for the server and not one for each recipient of the group. The
            // remaining failures go to the secondary count: 3 when A to D are all down, 2 when the
            // gap leaves three servers.
            EXPECT_EQ(scripted_stat(STAT_PRIMARY_CONNECT_ERRORS), 1);
            EXPECT_EQ(scripted_stat(STAT_SECONDARY_CONNECT_ERRORS),
                      static_cast<long>(k.order.size() - 1));
            EXPECT_EQ(count_of(log_lines(), "E Processing of job " + scripted_job(job).id +
                                                " incomplete or failed."),
                      1);
        } else {
            // r1 and r2 travel in one message on the alternate, so the server holds a single
            // message while both recipients are accepted.
            EXPECT_EQ(scripted_server(address(k.delivered_by)).messages.size(), 1u);
            EXPECT_EQ(statuses(job, 0), std::vector<int>{RCPT_STATUS_ACCEPTED});
            EXPECT_EQ(statuses(job, 1), std::vector<int>{RCPT_STATUS_ACCEPTED});
        }
        EXPECT_EQ(statuses(job, 2), std::vector<int>{RCPT_STATUS_ACCEPTED});
        // The log is a file that outlives the case, so it is removed to keep the next case's count
        // of the failure line to its own job.
        std::filesystem::remove(scripted_host().base_dir + "/general.log");
    }
}

// The first two attempts (0 and 1) leave a note about a primary that cannot be used; from the
// third on the job is silent, although the fail-over itself goes on as before. The same limit
// holds for a server that is refused from memory without being contacted.
TEST_F(DeliveryJob, ConnectionTroubleIsNotedOnlyOnEarlyAttempts)
{
    struct Case {
        int attempts;
        bool marked;      /* the primary is in the failed-server memory */
        const char *note; /* expected, or 0 */
    } cases[] = {
        {0, false, "Error connecting to primary server '10.C.0.1'."},
        {1, false, "Error connecting to primary server '10.C.0.1'."},
        {2, false, nullptr},
        {1, true, "Auto-failing primary server '10.C.0.1' - marked as bad."},
        {2, true, nullptr},
    };
    int c = 0;
    for (const Case &k : cases) {
        c++;
        SCOPED_TRACE(c);
        std::string primary = server(c, 1), alternate = server(c, 2);
        // A marked server would accept a connection here, so the zero connections checked below
        // can come only from the failed-server memory. In the unmarked cases the refusal itself is
        // what keeps the count at zero.
        scripted_server(primary).refuse_connect = !k.marked;
        scripted_server(alternate);
        if (k.marked)
            failed_server_mark(primary.c_str());
        JobHandle job = add_job({"r@d.test"}, {{primary, alternate}});
        scripted_job(job).recipients[0].attempts = k.attempts;
        run_job(job);
        EXPECT_EQ(scripted_server(alternate).messages.size(), 1u);
        EXPECT_EQ(scripted_server(primary).connections, 0);
        if (k.note) {
            std::string text = k.note;
            text.replace(text.find(".C."), 3, "." + std::to_string(c) + ".");
            EXPECT_EQ(notes(job), Strings{text});
        } else {
            EXPECT_TRUE(notes(job).empty());
        }
    }
}

// The server can be reached but answers 421 to the greeting and to EHLO alike. That is a temporary
// refusal, so the recipient is retried, not failed.
TEST_F(DeliveryJob, AServersRefusalAtTheOpeningIsKeptInTheNote)
{
    ScriptedServer &busy = scripted_server("10.0.0.1");
    busy.greeting = "421 4.3.2 too busy, try later\r\n";
    busy.ehlo_reply = "421 4.3.2 too busy, try later\r\n";
    JobHandle job = add_job({"r@d.test"}, {{"10.0.0.1"}});
    run_job(job);
    EXPECT_EQ(statuses(job, 0), std::vector<int>{RCPT_STATUS_RETRY});
    /* the server's refusal comes as a second note, so that a report tells a
     * busy server from one that could not be reached */
    EXPECT_EQ(notes(job), (Strings{"Error connecting to primary server '10.0.0.1'.",
                                   "421 4.3.2 too busy, try later"}));
}

// An access-list line is a name or address, a comma and a flag value, ended by CR LF; the value 1
// forbids the entry. A forbidden primary costs the recipient nothing while an alternate is
// allowed: the mail goes out in the same attempt.
TEST_F(DeliveryJob, ForbiddenPrimaryIsPassedOverForTheAlternate)
{
    set_acl("10.0.0.1,1\r\n");
    scripted_server("10.0.0.1");
    scripted_server("10.0.0.2");
    JobHandle job = add_job({"r@d.test"}, {{"10.0.0.1", "10.0.0.2"}});
    scripted_job(job).recipients[0].attempts = 2; /* forbidden servers are noted on every attempt */
    run_job(job);
    // The count goes up although the message is delivered in the end: it tells of servers passed
    // over, not of mail lost.
    EXPECT_EQ(scripted_stat(STAT_FORBIDDEN_SITES), 1);
    EXPECT_EQ(scripted_server("10.0.0.1").connections, 0);
    EXPECT_EQ(scripted_server("10.0.0.2").messages.size(), 1u);
    EXPECT_EQ(notes(job), Strings{"Mail via server '10.0.0.1' forbidden by system policy."});
    EXPECT_TRUE(contains(log_lines(), "E Mail via server '10.0.0.1' forbidden by system policy."));
}

// The outcomes split by whether a later attempt could help. A forbidden domain or a permanent DNS
// error fails the recipient at once, while a temporary error, or having no DNS library at all,
// leaves it for a retry. No server fields are given, so nothing can be delivered by accident.
TEST_F(DeliveryJob, ResolutionPassGivesEveryRecipientItsOutcome)
{
    struct Case {
        const char *recipient;
        // An empty rule keeps the default result of 1, which means resolved. The forbidden domain
        // would therefore resolve if it were asked for, and its failure can come only from the
        // access list.
        ResolveRule rule;
        bool no_library;
        std::vector<int> statuses;
        Strings notes;
        int stat;        /* counted once, or 0 */
        const char *log; /* expected log line, or 0 */
    } cases[] = {
        {"r@forbidden.test",
         {},
         false,
         {RCPT_STATUS_FAILED},
         {"Mail to domain 'forbidden.test' forbidden by system policy."},
         STAT_FORBIDDEN_SITES,
         "E Mail to domain 'forbidden.test' forbidden by system policy."},
        {"r@temp.test",
         {0, 110, {}},
         false,
         {RCPT_STATUS_RETRY},
         {"Temporary error 110 (description of 110) resolving 'temp.test'."},
         STAT_DNS_TRANSIENT,
         "W Temporary error 110 (description of 110) resolving 'temp.test'."},
        {"r@perm.test",
         {-1, 3, {}},
         false,
         {RCPT_STATUS_FAILED},
         {"Permanent error 3 (description of 3) resolving 'perm.test'."},
         STAT_DNS_PERMANENT,
         "E Permanent error 3 (description of 3) resolving 'perm.test'."},
        {"r@any.test",
         {},
         true,
         {RCPT_STATUS_RETRY},
         {"Temporary error 0 () resolving 'any.test'."},
         STAT_DNS_TRANSIENT,
         nullptr},
        /* no at-sign: nothing here; the delivery pass finds no server for it */
        {"postmaster", {}, false, {RCPT_STATUS_RETRY}, {}, 0, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.recipient);
        fresh();
        set_acl("forbidden.test,1\r\n");
        // The rule is set for both names for simplicity; a case has one recipient, so at most one
        // of the two is looked up.
        resolve("temp.test", k.rule);
        resolve("perm.test", k.rule);
        if (k.no_library)
            without_dns_library();
        JobHandle job = add_job({k.recipient}, {});
        run_job(job);
        EXPECT_EQ(statuses(job, 0), k.statuses);
        EXPECT_EQ(notes(job), k.notes);
        // Checking all three counters catches an error counted under the wrong heading, such as a
        // temporary one among the permanent ones, as well as one counted twice.
        for (int id : {STAT_FORBIDDEN_SITES, STAT_DNS_TRANSIENT, STAT_DNS_PERMANENT}) {
            EXPECT_EQ(scripted_stat(id), id == k.stat ? 1 : 0) << id;
        }
        if (k.log) {
            EXPECT_TRUE(contains(log_lines(), k.log));
        }
        // The job counts as processed, and is closed and unlocked exactly once, however its
        // recipient fared. A second close or a missing unlock would show here.
        EXPECT_EQ(scripted_stat(STAT_JOBS_PROCESSED), 1);
        EXPECT_EQ(scripted_job(job).closed, 1);
        EXPECT_EQ(scripted_job(job).unlocked, 1);
    }
}

TEST_F(DeliveryJob, ALineBreakInsideAnAddressStaysOnItsLine)
{
    /* the message about the domain goes to the log, the note and the progress
     * lines, which the console history splits at every line feed */
    set_acl("bad?line.test,1\r\n");
    // The pattern's "?" takes one character of any kind, so the rule applies to the domain with
    // its line feed as well as with a blank in its place. The list could not hold the line feed
    // itself, as its own entries end at line breaks.
    JobHandle job = add_job({"r@bad\nline.test"}, {});
    run_job(job);
    const char *m = "Mail to domain 'bad line.test' forbidden by system policy.";
    EXPECT_EQ(notes(job), Strings{m});
    // The whole message must be a single history line; had the line feed survived, the history
    // would hold two halves and neither would equal the text.
    EXPECT_TRUE(contains(history(), m));
    EXPECT_TRUE(contains(log_lines(), std::string("E ") + m));
}

TEST_F(DeliveryJob, LocalAddressesAsExchangersAreRefusedUnlessTheAccessListNamesThem)
{
    struct Case {
        const char *name;
        std::vector<std::string> fields;
        std::string acl;
        int status;
        const char *connected; /* the one server connected to, or 0 */
        const char *refused;   /* the address the note names, or 0 */
    } cases[] = {
        {"loopback only", {"127.0.0.1"}, "", RCPT_STATUS_FAILED, nullptr, "127.0.0.1"},
        {"the unspecified address", {"0.0.0.0"}, "", RCPT_STATUS_FAILED, nullptr, "0.0.0.0"},
        {"a loopback exchanger first",
         {"127.0.0.5", "10.0.0.1"},
         "",
         RCPT_STATUS_ACCEPTED,
         "10.0.0.1",
         nullptr},
        {"named by the access list",
         {"127.0.0.5"},
         "127.0.0.*,0\r\n",
         RCPT_STATUS_ACCEPTED,
         "127.0.0.5",
         nullptr},
        /* the group of 0.0.0.0 is the recipients whose field reads 0.0.0.0,
         * although the address converts to 0 as an empty slot does */
        {"0.0.0.0 named by the access list",
         {"0.0.0.0"},
         "0.0.0.0,0\r\n",
         RCPT_STATUS_ACCEPTED,
         "0.0.0.0",
         nullptr},
        {"a text that is no address is not 0.0.0.0: tried, not refused",
         {"mx.a.test"},
         "",
         RCPT_STATUS_RETRY,
         "mx.a.test",
         nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh();
        set_acl(k.acl);
        for (const std::string &f : k.fields)
            scripted_server(f);
        JobHandle job = add_job({"r@a.test"}, {k.fields});
        run_job(job);
        EXPECT_EQ(statuses(job, 0), std::vector<int>{k.status});
        // In the expected value the null test comes before the comparison, because comparing a
        // string with a null pointer is undefined. A server that was refused or passed over must
        // show zero connections, not just zero messages.
        for (const std::string &f : k.fields)
            EXPECT_EQ(scripted_server(f).connections, k.connected && f == k.connected ? 1 : 0) << f;
        // The note and the permanent DNS error belong to the recipient that lost all its
        // exchangers. Where another exchanger remains, the local one is skipped and this block
        // does not apply.
        if (k.refused) {
            EXPECT_EQ(notes(job), Strings{"Domain 'a.test' is misconfigured: its mail exchanger " +
                                          std::string(k.refused) +
                                          " is a local address (0.0.0.0 or 127.0.0.0/8)."});
            EXPECT_EQ(scripted_stat(STAT_DNS_PERMANENT), 1);
        }
    }
}

// One wildcard entry covers two different domains. Each recipient adds one to the forbidden count,
// giving 2, while the job is still counted once even though it has nobody left to deliver to.
TEST_F(DeliveryJob, EveryDomainForbiddenCountsEachRecipientOnce)
{
    set_acl("*.bad.test,1\r\n");
    JobHandle job = add_job({"a@x.bad.test", "b@y.bad.test"}, {});
    run_job(job);
    EXPECT_EQ(scripted_stat(STAT_FORBIDDEN_SITES), 2);
    EXPECT_EQ(scripted_stat(STAT_JOBS_PROCESSED), 1);
    EXPECT_EQ(statuses(job, 0), std::vector<int>{RCPT_STATUS_FAILED});
    EXPECT_EQ(statuses(job, 1), std::vector<int>{RCPT_STATUS_FAILED});
}

// Mode 0 never uses STARTTLS, mode 1 uses it where an entry allows it, and mode 2 uses it unless
// an entry forbids it. A "never" on the server beats an "always" on the domain, but the domain's
// demand then still stands, so the mail is held back and not sent in the clear.
TEST_F(DeliveryJob, StarttlsFollowsTheSslModeAndTheAccessList)
{
    struct Case {
        const char *name;
        int ssl_mode;
        // The values are those of the access list: 2 is never, 4 is always and 8 permits. 0 means
        // that no line is written for the name, which differs from a line with the value 0.
        uint32_t domain_flags, server_flags;
        bool offers;
        bool starttls;   /* sent */
        bool suppressed; /* 4016 */
        bool abandoned;  /* 4015 */
    } cases[] = {
        {"mode 0 ignores an ALWAYS domain", 0, 4, 0, true, false, false, false},
        {"mode 1 without entries", 1, 0, 0, true, false, true, false},
        {"mode 1, domain permits", 1, 8, 0, true, true, false, false},
        {"mode 1, server always", 1, 0, 4, true, true, false, false},
        {"mode 1, permitted but server never", 1, 8, 2, true, false, true, false},
        {"mode 3 is mode 1", 3, 0, 0, true, false, true, false},
        {"mode 2 without entries", 2, 0, 0, true, true, false, false},
        {"mode 2, server never", 2, 0, 2, true, false, true, false},
        {"mode 2, server never, domain always", 2, 4, 2, true, false, true, true},
        {"mode 2, nothing offered, domain always", 2, 4, 0, false, false, false, true},
    };
    int c = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c++;
        fresh();
        // Settings, rules and servers are put in place after fresh(), since what belongs to the
        // old world cannot be counted on afterwards.
        g_settings.ssl_mode.store(k.ssl_mode);
        std::string address = server(c, 1);
        std::string acl;
        if (k.domain_flags)
            acl += "d.test," + std::to_string(k.domain_flags) + "\r\n";
        if (k.server_flags)
            acl += address + "," + std::to_string(k.server_flags) + "\r\n";
        set_acl(acl);
        if (k.offers)
            tls_server(address);
        else
            scripted_server(address);
        JobHandle job = add_job({"r@d.test"}, {{address}});
        run_job(job);

        const ScriptedServer &seen = scripted_server(address);
        // The three checks go together: the command was sent, the connection really became secure,
        // and the success was counted once. Any of them alone could hold while another is broken.
        EXPECT_EQ(sent(seen, "STARTTLS\r\n"), k.starttls);
        EXPECT_EQ(seen.secure, k.starttls);
        EXPECT_EQ(scripted_stat(STAT_SSL_SUCCESSFUL), k.starttls ? 1 : 0);
        // Suppressed means that the server offered STARTTLS and policy kept the job from using it.
        // Mode 0 does not count as that, and neither does a server that offers nothing.
        EXPECT_EQ(scripted_stat(STAT_SSL_SUPPRESSED_BY_ACL), k.suppressed ? 1 : 0);
        EXPECT_EQ(scripted_stat(STAT_SSL_REQUIRED_UNAVAILABLE), k.abandoned ? 1 : 0);
        EXPECT_EQ(seen.messages.size(), k.abandoned ? 0u : 1u);
        EXPECT_EQ(statuses(job, 0),
                  std::vector<int>{k.abandoned ? RCPT_STATUS_RETRY : RCPT_STATUS_ACCEPTED});
        // Giving up is orderly: the job sends QUIT before it leaves, and the recipient is retried
        // because the policy or the server may change. The note and the session's debug line word
        // the same event differently, so both are checked in full.
        if (k.abandoned) {
            EXPECT_TRUE(sent(seen, "QUIT\r\n"));
            EXPECT_EQ(
                notes(job),
                Strings{"System policy requires a secure connection, but none is available."});
            EXPECT_EQ(seen.debug_lines,
                      Strings{"!! System policy requires a secure connection, but none is "
                              "available - aborting."});
        }
    }
}

// The two ways to fail leave the connection in different states. After a 454 reply the plain
// dialogue still works and QUIT is sent; after a broken handshake neither side can rely on the
// stream, so it is closed without one. Both mark the server as failed.
TEST_F(DeliveryJob, FailedStarttlsMarksTheServerAndClosesTheConnection)
{
    struct Case {
        const char *name;
        std::string reply;
        int tls_result;
        bool quit;
    } cases[] = {
        {"refused", "454 TLS not available\r\n", 1, true},
        {"handshake broken", "220 go ahead\r\n", 0, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh();
        g_settings.ssl_mode.store(2);
        ScriptedServer &bad = tls_server("10.0.0.1");
        bad.starttls_reply = k.reply;
        // In the refused case the handshake is set to succeed, so that the failure comes from the
        // reply alone; in the other the reply is good and only the handshake fails.
        bad.starttls_result = k.tls_result;
        scripted_server("10.0.0.2");
        scripted_server("10.0.0.3");
        JobHandle job = add_job({"r1@d.test", "r2@e.test"}, {{"10.0.0.1"}, {"10.0.0.2"}});
        run_job(job);

        const ScriptedServer &seen = scripted_server("10.0.0.1");
        EXPECT_EQ(scripted_stat(STAT_SSL_NEGOTIATION_FAILURES), 1);
        EXPECT_EQ(failed_server_check("10.0.0.1", 1), 1);
        EXPECT_EQ(statuses(job, 0), std::vector<int>{RCPT_STATUS_RETRY});
        EXPECT_EQ(seen.messages.size(), 0u);
        EXPECT_EQ(seen.closes, 1) << "closed before the next group connects";
        EXPECT_EQ(sent(seen, "QUIT\r\n"), k.quit);
        EXPECT_EQ(scripted_server("10.0.0.2").messages.size(), 1u);

        /* the next job that picks the server as its primary does not contact it */
        console_reset();
        JobHandle next = add_job({"r3@d.test"}, {{"10.0.0.1", "10.0.0.3"}});
        run_job(next);
        // The count runs on from the first job, so 1 means that the second job added none: the
        // mark outlives the job that set it.
        EXPECT_EQ(scripted_server("10.0.0.1").connections, 1);
        EXPECT_EQ(scripted_server("10.0.0.3").messages.size(), 1u);
        EXPECT_TRUE(
            contains(history(), "Auto-failing primary server 10.0.0.1 - currently marked as bad."));
    }
}

TEST_F(DeliveryJob, AServerWhoseStarttlsFailsIsFailedOverInTheSameAttempt)
{
    /* the job itself finds the primary's STARTTLS broken: the alternate gets
     * the mail at once, over TLS, instead of a retry later */
    struct Case {
        const char *name;
        std::string reply;
        int tls_result;
    } cases[] = {
        {"refused", "454 TLS not available\r\n", 1},
        {"handshake broken", "220 go ahead\r\n", 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh();
        g_settings.ssl_mode.store(2);
        ScriptedServer &bad = tls_server("10.0.0.1");
        bad.starttls_reply = k.reply;
        bad.starttls_result = k.tls_result;
        // The alternate offers STARTTLS too, so a secure delivery shows that the failure on the
        // first server did not switch TLS off for the rest of the group.
        tls_server("10.0.0.2");
        JobHandle job = add_job({"r@d.test"}, {{"10.0.0.1", "10.0.0.2"}});
        run_job(job);
        EXPECT_EQ(statuses(job, 0), std::vector<int>{RCPT_STATUS_ACCEPTED});
        EXPECT_EQ(scripted_server("10.0.0.1").messages.size(), 0u);
        const ScriptedServer &good = scripted_server("10.0.0.2");
        ASSERT_EQ(good.messages.size(), 1u);
        EXPECT_TRUE(good.secure);
        // The mark stays although the mail was delivered, so later jobs also avoid the broken
        // server as their first choice.
        EXPECT_EQ(failed_server_check("10.0.0.1", 1), 1);
        EXPECT_FALSE(contains(history(), "incomplete or failed"));
    }
}

// The mark from the first attempt only puts S last; it does not rule it out. With nothing else to
// try, the second attempt reaches S without STARTTLS, and a domain that demands SSL is then turned
// into a retry on the open connection, not sent in the clear.
TEST_F(DeliveryJob, ServerWithBrokenTlsGetsTheMailWithoutItWhenNoOtherServerTakesIt)
{
    /* SSLMODE 2; S's STARTTLS handshake fails on the first attempt, which
     * marks it. The next attempt passes S over for an alternate when there is
     * one; without one it goes to S without STARTTLS, unless the access list
     * requires SSL for the domain. */
    struct Case {
        const char *name;
        std::string acl;
        bool alternate;
        int second_status;
        int s_connections; /* over both attempts */
        int abandoned;     /* 4015 */
    } cases[] = {
        {"no alternate", "", false, RCPT_STATUS_ACCEPTED, 2, 0},
        {"an alternate delivers", "", true, RCPT_STATUS_ACCEPTED, 1, 0},
        {"the domain requires SSL", "d.test,4\r\n", false, RCPT_STATUS_RETRY, 2, 1},
    };
    const std::string tls_note =
        "STARTTLS failed on server '10.0.0.1'; it is passed over for ten minutes.";
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh();
        g_settings.ssl_mode.store(2);
        set_acl(k.acl);
        ScriptedServer &s = tls_server("10.0.0.1");
        s.starttls_result = 0;
        scripted_server("10.0.0.2");
        std::vector<std::string> fields = {"10.0.0.1"};
        if (k.alternate)
            fields.push_back("10.0.0.2");

        // The first job never gets the alternate, even in the case that has one. It has to end
        // with S marked and the mail undelivered, so that the second job starts from the same
        // state in each case.
        JobHandle first = add_job({"r@d.test"}, {{"10.0.0.1"}});
        run_job(first);
        EXPECT_EQ(statuses(first, 0), std::vector<int>{RCPT_STATUS_RETRY});
        EXPECT_TRUE(contains(notes(first), tls_note));

        JobHandle second = add_job({"r@d.test"}, {fields});
        run_job(second);
        EXPECT_EQ(statuses(second, 0), std::vector<int>{k.second_status});
        EXPECT_EQ(scripted_server("10.0.0.1").connections, k.s_connections);
        EXPECT_FALSE(scripted_server("10.0.0.1").secure);
        EXPECT_EQ(scripted_server("10.0.0.1").messages.size(),
                  k.second_status == RCPT_STATUS_ACCEPTED && !k.alternate ? 1u : 0u);
        EXPECT_EQ(scripted_stat(STAT_SSL_REQUIRED_UNAVAILABLE), k.abandoned);
        // A second failure here would mean that the fall-back had tried the broken handshake again
        // instead of going without it.
        EXPECT_EQ(scripted_stat(STAT_SSL_NEGOTIATION_FAILURES), 1) << "STARTTLS tried once";
        // Two connections to S mean that the second attempt came back to it. This includes the
        // domain that requires SSL: the note about trying without TLS is written before the policy
        // ends that connection.
        bool fell_back = k.s_connections == 2;
        EXPECT_EQ(contains(notes(second),
                           "STARTTLS failed on server '10.0.0.1' within the last ten minutes; no "
                           "other server took the mail, so it is tried without TLS."),
                  fell_back);
    }
}

// Neither server offers STARTTLS, and only b.test demands it. Thus r1 is delivered in the clear
// and r2 is held back, with one refusal counted.
TEST_F(DeliveryJob, SecureRequirementFollowsEachGroupsOwnDomains)
{
    /* the domain that needs SSL is resolved last; it must not decide for the
     * first group, and the first group's domain must not excuse the second */
    g_settings.ssl_mode.store(1);
    set_acl("b.test,4\r\n");
    scripted_server("10.0.0.1");
    scripted_server("10.0.0.2");
    JobHandle job = add_job({"r1@a.test", "r2@b.test"}, {{"10.0.0.1"}, {"10.0.0.2"}});
    run_job(job);
    EXPECT_EQ(statuses(job, 0), std::vector<int>{RCPT_STATUS_ACCEPTED});
    EXPECT_EQ(statuses(job, 1), std::vector<int>{RCPT_STATUS_RETRY});
    EXPECT_EQ(scripted_server("10.0.0.1").messages.size(), 1u);
    EXPECT_EQ(scripted_server("10.0.0.2").messages.size(), 0u);
    EXPECT_EQ(scripted_stat(STAT_SSL_REQUIRED_UNAVAILABLE), 1);
}

// A status is added when the server accepts the recipient at RCPT, before the data is sent, and a
// later failure adds another. The last entry is the one that counts: ACCEPTED then RETRY means the
// recipient will be tried again.
TEST_F(DeliveryJob, FailedTransactionRetriesExactlyItsGroup)
{
    /* r1 is delivered through X and also lists Y; Y then fails after the data:
     * r2 is retried, r1 stays delivered */
    scripted_server("10.0.0.1");
    scripted_server("10.0.0.2").end_reply = "451 try again later\r\n";
    JobHandle job = add_job({"r1@a.test", "r2@b.test"}, {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.2"}});
    run_job(job);
    EXPECT_EQ(statuses(job, 0), std::vector<int>{RCPT_STATUS_ACCEPTED});
    // The 451 comes after RCPT was accepted, hence two entries. r1 keeps a single one: marking by
    // "lists this server" instead of by "was in this transaction" would have sent its mail twice.
    EXPECT_EQ(statuses(job, 1), (std::vector<int>{RCPT_STATUS_ACCEPTED, RCPT_STATUS_RETRY}));

    /* an alternate carries the group: a member that does not list the
     * alternate is retried as well */
    fresh();
    scripted_server("10.0.0.1").refuse_connect = true;
    scripted_server("10.0.0.2").end_reply = "451 try again later\r\n";
    JobHandle carried =
        add_job({"r1@a.test", "r2@a.test"}, {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1"}});
    run_job(carried);
    EXPECT_EQ(statuses(carried, 0).back(), RCPT_STATUS_RETRY);
    EXPECT_EQ(statuses(carried, 1).back(), RCPT_STATUS_RETRY);
}

TEST_F(DeliveryJob, PermanentRefusalFailsOnlyTheGroupItRefused)
{
    /* r1 [X, Y] is delivered through X; r2 [Y] is refused by Y; r3 [Y] was
     * left for later by a temporary DNS failure. Only r2 fails. */
    struct Case {
        const char *name;
        const char *mail, *data, *end;
        // A refusal of MAIL comes before any RCPT, so r2 has just the failure; after a refusal of
        // DATA or of the message itself, the acceptance at RCPT stands in front of it.
        std::vector<int> r2;
    } cases[] = {
        {"554 to MAIL", "554 no\r\n", "354 go\r\n", "250 ok\r\n", {RCPT_STATUS_FAILED}},
        {"554 to DATA",
         "250 ok\r\n",
         "554 no\r\n",
         "250 ok\r\n",
         {RCPT_STATUS_ACCEPTED, RCPT_STATUS_FAILED}},
        {"554 after the data",
         "250 ok\r\n",
         "354 go\r\n",
         "554 no\r\n",
         {RCPT_STATUS_ACCEPTED, RCPT_STATUS_FAILED}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh();
        scripted_server("10.0.0.1");
        ScriptedServer &y = scripted_server("10.0.0.2");
        y.mail_reply = k.mail;
        y.data_reply = k.data;
        y.end_reply = k.end;
        // Result 0 makes this a temporary error, so r3 gets its retry in the resolution pass and
        // is not in the transaction that Y refuses, although it lists Y.
        ResolveRule temporary;
        temporary.result = 0;
        temporary.code = 110;
        resolve("temp.test", temporary);
        JobHandle job = add_job({"r1@a.test", "r2@b.test", "r3@temp.test"},
                                {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.2"}, {"10.0.0.2"}});
        run_job(job);
        EXPECT_EQ(statuses(job, 0), std::vector<int>{RCPT_STATUS_ACCEPTED});
        EXPECT_EQ(statuses(job, 1), k.r2);
        // A single RETRY shows that r3 was settled once, by the DNS failure, and that Y's
        // permanent refusal was not spread to it.
        EXPECT_EQ(statuses(job, 2), std::vector<int>{RCPT_STATUS_RETRY});
    }
}

// r1 has its final answer, 550, before the 421 to DATA ends the transaction. Only those accepted
// so far are put back for a retry; adding one for r1 would undo a permanent failure and mail an
// unknown user again.
TEST_F(DeliveryJob, RecipientRefusedAtRcptStaysFailedWhenTheTransactionFailsForNow)
{
    ScriptedServer &s = scripted_server("10.0.0.1");
    s.rcpt_replies["r1@a.test"] = "550 no such user\r\n";
    s.data_reply = "421 closing\r\n";
    JobHandle job = add_job({"r1@a.test", "r2@a.test"}, {{"10.0.0.1"}, {"10.0.0.1"}});
    run_job(job);
    EXPECT_EQ(statuses(job, 0), std::vector<int>{RCPT_STATUS_FAILED});
    EXPECT_EQ(statuses(job, 1), (std::vector<int>{RCPT_STATUS_ACCEPTED, RCPT_STATUS_RETRY}));
}

// A group is formed by server and by TLS policy together. Never and always on one server make two
// connections, one in the clear and one over TLS; two domains with the same value 8 share one
// connection and one message.
TEST_F(DeliveryJob, DomainsOfDifferentTlsPoliciesBehindOneServerEachGetTheirOwn)
{
    /* r1's domain and r2's domain share one server; each recipient gets what
     * its own domain's entry says, in a connection of its own */
    struct Case {
        const char *name;
        int ssl_mode;
        std::string acl;
        bool offers;
        std::vector<int> r1, r2;
        // In the second case nothing is suppressed, because the server has no STARTTLS to hold
        // back: r1 is sent plainly and r2's demand cannot be met, which counts as abandoned.
        int messages, tls, suppressed, abandoned;
    } cases[] = {
        {"mode 2, never and always",
         2,
         "a.test,2\r\nb.test,4\r\n",
         true,
         {RCPT_STATUS_ACCEPTED},
         {RCPT_STATUS_ACCEPTED},
         2,
         1,
         1,
         0},
        {"mode 1, none and always, no STARTTLS offered",
         1,
         "b.test,4\r\n",
         false,
         {RCPT_STATUS_ACCEPTED},
         {RCPT_STATUS_RETRY},
         1,
         0,
         0,
         1},
        {"mode 2, the same policy shares a connection",
         2,
         "a.test,8\r\nb.test,8\r\n",
         true,
         {RCPT_STATUS_ACCEPTED},
         {RCPT_STATUS_ACCEPTED},
         1,
         1,
         0,
         0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh();
        g_settings.ssl_mode.store(k.ssl_mode);
        set_acl(k.acl);
        if (k.offers)
            tls_server("10.0.0.1");
        else
            scripted_server("10.0.0.1");
        JobHandle job = add_job({"r1@a.test", "r2@b.test"}, {{"10.0.0.1"}, {"10.0.0.1"}});
        run_job(job);
        EXPECT_EQ(statuses(job, 0), k.r1);
        EXPECT_EQ(statuses(job, 1), k.r2);
        EXPECT_EQ(scripted_server("10.0.0.1").messages.size(), static_cast<size_t>(k.messages));
        EXPECT_EQ(scripted_stat(STAT_SSL_SUCCESSFUL), k.tls);
        EXPECT_EQ(scripted_stat(STAT_SSL_SUPPRESSED_BY_ACL), k.suppressed);
        EXPECT_EQ(scripted_stat(STAT_SSL_REQUIRED_UNAVAILABLE), k.abandoned);
    }
}

// Being one too many is no fault of the recipient, so it gets no status and no note and stays
// pending for the next round of the same job. Five recipients at two for each transaction make 2 +
// 2 + 1, so three messages over three connections.
TEST_F(DeliveryJob, RecipientsRefusedAsTooManyGoAgainAtOnceInANewTransaction)
{
    scripted_server("10.0.0.1").max_recipients = 2;
    std::vector<std::string> recipients;
    std::vector<std::vector<std::string>> servers;
    for (int i = 1; i <= 5; i++) {
        recipients.push_back("r" + std::to_string(i) + "@a.test");
        servers.push_back({"10.0.0.1"});
    }
    JobHandle job = add_job(recipients, servers);
    run_job(job);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(statuses(job, i), std::vector<int>{RCPT_STATUS_ACCEPTED}) << i;
    EXPECT_EQ(scripted_server("10.0.0.1").messages.size(), 3u);
    EXPECT_EQ(scripted_server("10.0.0.1").connections, 3);
    EXPECT_TRUE(notes(job).empty());

    /* a 452 to the first recipient of a transaction is the server's trouble:
     * retried later, as any other 4 reply */
    fresh();
    // Here the transaction has nobody accepted yet, so a new one would meet the same answer.
    // Treating this 452 as "too many" would repeat the connection without end; it is a plain retry
    // instead.
    scripted_server("10.0.0.1").rcpt_default = "452 4.3.1 Insufficient system storage\r\n";
    JobHandle full = add_job({"r1@a.test"}, {{"10.0.0.1"}});
    run_job(full);
    EXPECT_EQ(statuses(full, 0), std::vector<int>{RCPT_STATUS_RETRY});
}

// The server announces its limit in the EHLO reply, so the job can compare sizes before sending. A
// message over the limit will be no smaller next time, which makes this a failure and not a retry.
// The test needs the standard message to be over 100 bytes.
TEST_F(DeliveryJob, ServersSizeLimitFailsALargerMessageBeforeItIsSent)
{
    scripted_server("10.0.0.1").ehlo_reply = "250-scripted.test\r\n250 SIZE 100\r\n";
    JobHandle job = add_job({"r@a.test"}, {{"10.0.0.1"}});
    run_job(job);
    EXPECT_EQ(statuses(job, 0), std::vector<int>{RCPT_STATUS_FAILED});
    EXPECT_TRUE(scripted_server("10.0.0.1").messages.empty());
    // The assertion stops the test here if there is no note, as the next line reads the first one.
    ASSERT_EQ(notes(job).size(), 1u);
    EXPECT_NE(notes(job)[0].find("takes at most 100 bytes (SIZE)"), std::string::npos);
}

TEST_F(DeliveryJob, EveryConnectionGetsADeadlineForItsWholeDialogue)
{
    /* TIMEOUT for each reply it may have (ten, and one per RCPT) and a second
     * for every 4 KiB of the message */
    g_settings.timeout.store(7);
    scripted_server("10.0.0.1");
    // 200 lines of 98 characters and CR LF add 20000 bytes, enough for at least 4 whole blocks of
    // 4096. Without them the size part of the deadline might be 0 and would go untested.
    std::string message = kMessage;
    for (int i = 0; i < 200; i++)
        message += std::string(98, 'x') + "\r\n";
    JobHandle job = add_job({"r1@a.test", "r2@a.test", "r3@a.test"},
                            {{"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.1"}}, message);
    run_job(job);
    int size = static_cast<int>(message.size());
    // With three recipients there are 10 + 3 = 13 replies, so 7 * 13 = 91 seconds, plus one for
    // each full 4096 bytes; the division drops the rest. The list has one element, so the deadline
    // is set once for the connection and not renewed at each reply.
    EXPECT_EQ(scripted_server("10.0.0.1").deadlines, std::vector<int>{7 * 13 + size / 4096});
    EXPECT_EQ(statuses(job, 2), std::vector<int>{RCPT_STATUS_ACCEPTED});
}

// A 354 to RCPT is neither an acceptance nor a refusal, so it gives r1 no status. r1 leads its
// group, and a leader still pending afterwards would be picked again with the same result; the job
// therefore settles it with a retry and a warning.
TEST_F(DeliveryJob, LeaderLeftWithoutStatusIsRetriedNotRepeated)
{
    ScriptedServer &s = scripted_server("10.0.0.1");
    s.rcpt_replies["r1@a.test"] = "354 odd answer\r\n";
    JobHandle job = add_job({"r1@a.test", "r2@a.test"}, {{"10.0.0.1"}, {"10.0.0.1"}});
    run_job(job);
    EXPECT_EQ(statuses(job, 0), std::vector<int>{RCPT_STATUS_RETRY});
    EXPECT_EQ(statuses(job, 1), std::vector<int>{RCPT_STATUS_ACCEPTED});
    // One connection proves that the group was not run a second time.
    EXPECT_EQ(scripted_server("10.0.0.1").connections, 1);
    EXPECT_TRUE(contains(log_lines(), "W No final reply for r1@a.test; retrying later."));
}

TEST_F(DeliveryJob, ElapsedTimeLineSaysSecondOnlyForOne)
{
    struct Case {
        int seconds;
        const char *line;
    } cases[] = {
        {0, "16:00:00: 0 seconds elapsed, closing connection."},
        {1, "16:00:00: 1 second elapsed, closing connection."},
        {2, "16:00:00: 2 seconds elapsed, closing connection."},
    };
    for (const Case &k : cases) {
        // These cases share one world, and the count of time-stamped lines below must see a single
        // job.
        console_reset();
        set_elapsed_seconds(k.seconds);
        scripted_server("10.0.0.1");
        JobHandle job = add_job({"r@a.test"}, {{"10.0.0.1"}});
        run_job(job);
        // The two lines are the one that opens the job and the one with the elapsed time. The
        // stamp reads the same in every case, so the number of seconds is the only thing that
        // varies.
        EXPECT_EQ(history_matching("16:00:00: ").size(), 2u) << k.seconds;
        EXPECT_TRUE(contains(history(), k.line)) << k.seconds;
    }
}

// The recipients are given no servers, so the addresses can come only from the resolver. This test
// follows the whole job in order: what the console shows, what the log keeps, and how often the
// network is set up and released.
TEST_F(DeliveryJob, JobOfTwoGroupsLeavesItsTrail)
{
    ResolveRule one;
    one.servers = {"10.0.0.1"};
    ResolveRule two;
    two.servers = {"10.0.0.2"};
    resolve("a.test", one);
    resolve("b.test", two);
    scripted_server("10.0.0.1");
    scripted_server("10.0.0.2");
    JobHandle job = add_job({"r1@a.test", "r2@b.test"}, {});
    const std::string id = scripted_job(job).id;
    run_job(job);

    EXPECT_EQ(statuses(job, 0), std::vector<int>{RCPT_STATUS_ACCEPTED});
    EXPECT_EQ(statuses(job, 1), std::vector<int>{RCPT_STATUS_ACCEPTED});
    EXPECT_EQ(scripted_stat(STAT_ESMTP_CONNECTIONS), 2);
    EXPECT_EQ(scripted_stat(STAT_JOBS_PROCESSED), 1);
    EXPECT_TRUE(sent(scripted_server("10.0.0.1"), "QUIT\r\n"));
    EXPECT_TRUE(sent(scripted_server("10.0.0.2"), "QUIT\r\n"));

    Strings lines = history();
    // front() and back() on an empty list are undefined, so the test must stop here if nothing was
    // written.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "16:00:00: processing job " + id);
    EXPECT_EQ(tried(lines), (Strings{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(count_of(lines, "\x01"), 2) << "one separator after each group";
    EXPECT_EQ(lines.back(), "\x01");

    // The complete log is compared, so an added, missing or reordered line fails the test,
    // including one written by the resolution pass.
    EXPECT_EQ(
        log_lines(),
        (Strings{"T Begin processing job " + id + " from <sender@client.test>",
                 "T Established ESMTP connection to 10.0.0.1", "T Connection closed normally.",
                 "T Established ESMTP connection to 10.0.0.2", "T Connection closed normally.",
                 "T Job " + id + " processing complete."}));
    const ScriptedNet &net = scripted_net();
    // One session serves the resolution pass and both groups, and is disposed of once. Each
    // request for the network before it must have its release after it.
    EXPECT_EQ(net.news, 1);
    EXPECT_EQ(net.disposes, 1);
    EXPECT_EQ(net.befores, net.afters);
}

// When the network or the session cannot be had, no recipient has been tried. The job is therefore
// deferred, not closed, with no status and no processed count, and will be taken up again as it
// was.
TEST_F(DeliveryJob, EarlyWaysOutHandTheJobBack)
{
    struct Case {
        const char *name;
        bool refuse_network, no_session;
    } cases[] = {
        {"network refused", true, false},
        {"no session", false, true},
    };
    // The header asks for a transcript, which gives the job a temporary file. Without it the check
    // for an empty tmp directory would prove nothing about these ways out.
    const std::string message =
        "X-Transcript-To: <watcher@client.test>\r\nSubject: s\r\n\r\nbody\r\n";
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh();
        scripted_net().before_result = k.refuse_network ? 0 : 1;
        scripted_net().new_fails = k.no_session;
        scripted_server("10.0.0.1");
        JobHandle job = add_job({"r@a.test"}, {{"10.0.0.1"}}, message);
        run_job(job);
        const ScriptedJob &j = scripted_job(job);
        EXPECT_EQ(j.deferred, 1);
        EXPECT_EQ(j.closed, 0);
        EXPECT_TRUE(statuses(job, 0).empty());
        EXPECT_EQ(scripted_stat(STAT_JOBS_PROCESSED), 0);
        // A refused request is counted among the befores but gained nothing, so it must have no
        // matching after. One refused request gives 1 - 1 = 0 releases; where the network was
        // granted, the two counts must be equal.
        EXPECT_EQ(scripted_net().befores - (k.refuse_network ? 1 : 0), scripted_net().afters);
        EXPECT_TRUE(std::filesystem::is_empty(scripted_host().base_dir + "/tmp"))
            << "the transcript file is gone";
    }
}

TEST_F(DeliveryJob, SessionOfEitherPassAndTheNameServers)
{
    /* The resolution pass hands NAMESERVERS over before it makes the session;
     * the delivery pass, which makes it when the resolution pass found nobody
     * pending where the opened job stood, only once the session exists. */
    struct Case {
        const char *name;
        bool resolution_sees_nobody, no_session;
        int lists; /* name-server lists handed over */
    } cases[] = {
        {"resolution pass", false, false, 1},
        {"resolution pass, no session", false, true, 1},
        {"delivery pass", true, false, 1},
        {"delivery pass, no session", true, true, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh();
        replace_text_setting(g_settings.nameservers, "127.0.0.53");
        scripted_net().new_fails = k.no_session;
        scripted_server("10.0.0.1");
        JobHandle job = add_job({"r@a.test"}, {{"10.0.0.1"}});
        // The only recipient has index 0, so a cursor of 1 stands past it and the resolution pass
        // finds nobody. The delivery pass still delivers to it, so it does not depend on where the
        // cursor stood.
        if (k.resolution_sees_nobody)
            scripted_job(job).cursor = 1;
        // The library's count is a running total, so each case takes the difference; in the last
        // case it must be 0.
        int before = nameserver_lists();
        run_job(job);
        EXPECT_EQ(nameserver_lists() - before, k.lists);
        // An attempt to make the session is counted even when it fails, so 1 in each case means
        // that the job neither made a second session nor tried again after a failure.
        EXPECT_EQ(scripted_net().news, 1);
        EXPECT_EQ(scripted_job(job).deferred, k.no_session ? 1 : 0);
        EXPECT_EQ(statuses(job, 0),
                  k.no_session ? std::vector<int>{} : std::vector<int>{RCPT_STATUS_ACCEPTED});
    }
}

TEST_F(DeliveryJob, NameServersReachTheDnsLibraryAlsoWhenCleared)
{
    /* an empty, set NAMESERVERS (the variable cleared) means the system's
     * resolvers and is handed over as well; an unset one is not */
    struct Case {
        const char *name;
        const char *value; /* 0: unset */
        int lists;
        std::string last;
    } cases[] = {
        {"unset", nullptr, 0, ""},
        {"a list", "127.0.0.53:5353", 1, "127.0.0.53:5353"},
        {"cleared", "", 1, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh();
        // A null value unsets the setting, while an empty text leaves it set with nothing in it;
        // the two must stay distinct all the way to the DNS library.
        replace_text_setting(g_settings.nameservers, k.value);
        scripted_server("10.0.0.1");
        JobHandle job = add_job({"r@a.test"}, {{"10.0.0.1"}});
        int before = nameserver_lists();
        run_job(job);
        EXPECT_EQ(nameserver_lists() - before, k.lists);
        // The last list is looked at only if this case handed one over; when the setting is unset,
        // anything found there would say nothing about this job.
        if (k.lists > 0) {
            EXPECT_EQ(last_nameservers(), k.last);
        }
    }
}

// Handle 0 stands for a slot that has no job. The delivery thread must end before it asks for the
// network, so there is nothing to release either.
TEST_F(DeliveryJob, SlotWithoutAJobOnlyLowersTheCount)
{
    run_job(0);
    EXPECT_EQ(scripted_net().befores, 0);
}

TEST_F(DeliveryJob, TranscriptHoldsOnlyTheDeliveringConnection)
{
    // The first server accepts the connection but refuses its recipient, so that connection
    // delivers nothing and its dialogue must be dropped from the transcript before the second
    // group starts.
    scripted_server("10.0.0.1").rcpt_default = "550 no such user\r\n";
    scripted_server("10.0.0.2");
    JobHandle job =
        add_job({"r1@a.test", "r2@b.test"}, {{"10.0.0.1"}, {"10.0.0.2"}},
                "X-Transcript-To: <watcher@client.test>\r\nSubject: hello\r\n\r\nbody\r\n");
    run_job(job);
    ScriptedHost &host = scripted_host();
    // One file for the whole job, not one for each connection; the assertion also guards the
    // access to the first element below.
    ASSERT_EQ(host.transcript_files_seen.size(), 1u);
    const std::string &file = host.transcript_files_seen[0];
    EXPECT_NE(file.find("Established connection to 10.0.0.2"), std::string::npos);
    EXPECT_EQ(file.find("Established connection to 10.0.0.1"), std::string::npos);
    EXPECT_NE(file.find("second"), std::string::npos) << "the elapsed-time line";
    // The transcript leads to one new message, which has to be submitted and not just created, and
    // the temporary file must be gone once that is done.
    ASSERT_EQ(host.queued.size(), 1u);
    EXPECT_TRUE(host.queued[0].submitted);
    EXPECT_TRUE(std::filesystem::is_empty(host.base_dir + "/tmp"));
}

} // namespace
