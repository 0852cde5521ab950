/*
 * console_test.cpp - the web console's parts that need no server: the
 * addresses it accepts, how a request's header and cookie carry the token, the
 * bounded list of the module's messages and the help topics that reach it
 * through host_service, and their escaping on the pages; the queue table's
 * sorting links and the counts beside it.
 */
#include <gtest/gtest.h>

#include "platform/winrt.h"
#include "system/host/console/access.h"
#include "system/host/console/notes.h"
#include "system/host/console/pages.h"
#include "system/host/console/queue_summary.h"
#include "system/host/services/host_services.h"

using namespace tolvane::host;

namespace {

TEST(ConsoleAccess, AddressesAndWhetherTheyAreLoopback)
{
    struct Case {
        const char *text;
        bool ok;
        const char *host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:8025", true, "127.0.0.1", true},
        {"127.4.5.6:1", true, "127.4.5.6", true},
        {"localhost:65535", true, "127.0.0.1", true},
        {"[::1]:8025", true, "::1", true},
        {"[::ffff:127.0.0.2]:8025", true, "::ffff:127.0.0.2", true},
        {"128.0.0.1:8025", true, "128.0.0.1", false},
        {"[::]:8025", true, "::", false},
        {"::1:8025", false, "", false},
        {"127.0.0.1:", false, "", false},
        {":8025", false, "", false},
        {"127.0.0.1:8025x", false, "", false},
        {"127.0.0.1:-1", false, "", false},
        {"[::1:8025", false, "", false},
        {"mail.test:25", false, "", false},
    };
    for (const Case &c : cases) {
        ConsoleAddress a;
        std::string error;
        EXPECT_EQ(console_parse_address(c.text, &a, &error), c.ok ? 1 : 0) << c.text;
        // The host and loopback fields are compared just for accepted rows; a refused row must
        // instead leave a reason in error.
        if (c.ok) {
            EXPECT_EQ(a.host, c.host) << c.text;
            EXPECT_EQ(a.loopback, c.loopback) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
    std::string error;
    EXPECT_EQ(console_configure("10.0.0.1:8025", false, &error), 0);
    EXPECT_NE(error.find("--console-any"), std::string::npos);
    EXPECT_EQ(console_configured(nullptr), 0) << "a refused address is not remembered";
}

TEST(ConsoleAccess, HeaderAndCookieCarryTheToken)
{
    EXPECT_EQ(console_bearer_token("Bearer abc"), "abc");
    // The scheme is matched without regard to case, and blanks and tabs around the token are
    // dropped, but at least one blank must separate the two: "Bearerabc" gives no token.
    EXPECT_EQ(console_bearer_token("bearer \t abc "), "abc");
    EXPECT_EQ(console_bearer_token("Bearerabc"), "");
    EXPECT_EQ(console_bearer_token("Basic abc"), "");
    EXPECT_EQ(console_bearer_token(""), "");
    EXPECT_EQ(console_cookie_token("tolvane_console=abc"), "abc");
    EXPECT_EQ(console_cookie_token("a=1; tolvane_console=abc; b=2"), "abc");
    // The cookie's name must match as a whole; a longer name that merely ends or begins with it is
    // another cookie.
    EXPECT_EQ(console_cookie_token("xtolvane_console=abc; tolvane_consolex=def"), "");
    EXPECT_EQ(console_cookie_token(""), "");
    // An empty candidate must not equal a token that is not set yet, or a request without a token
    // would match.
    EXPECT_EQ(console_token_matches(""), 0) << "no token before the console opens";
    EXPECT_EQ(console_token_matches("anything"), 0);
}

TEST(ConsoleNotes, MessagesAreBoundedNewestFirstAndEscaped)
{
    // With N kept, N + 10 boxes and the two notes below make N + 12, so boxes 0 to 11 fall out.
    // Box 12 is then the last in the list, and box N + 9 stands third, behind the beep and the
    // long message.
    for (int i = 0; i < CONSOLE_NOTES_KEPT + 10; i++)
        console_note_message_box("Caption", ("box " + std::to_string(i)).c_str(), WR_MB_ICONSTOP);
    std::string long_text(5000, 'x');
    // The text is 5008 characters long and its tag stands at the front, so the tag survives the
    // cut to 2000 and the page still has to escape it.
    console_note_message_box("<u>Warn</u>", ("<script>" + long_text).c_str(), 0);
    console_note_beep(0x30);
    std::vector<ConsoleNote> notes = console_notes();
    ASSERT_EQ(notes.size(), (size_t)CONSOLE_NOTES_KEPT);
    EXPECT_EQ(notes[0].kind, NOTE_BEEP);
    EXPECT_EQ(notes[1].caption, "<u>Warn</u>");
    EXPECT_EQ(notes[1].text.size(), 2000u) << "a message is cut to a bound";
    EXPECT_EQ(notes[2].text, "box " + std::to_string(CONSOLE_NOTES_KEPT + 9));
    EXPECT_EQ(notes.back().text, "box " + std::to_string(12));

    std::string page = console_page_messages(notes, {});
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_EQ(page.find("<u>"), std::string::npos);
    EXPECT_NE(page.find("&lt;u&gt;Warn&lt;/u&gt;"), std::string::npos);
    EXPECT_LT(page.find("beeped"), page.find("&lt;script&gt;")) << "most recent first";
}

TEST(ConsoleNotes, HelpTopicsFromTheHostServiceBecomeNotes)
{
    /* the module names the topic by its number, as host_service(512, 120, 0) */
    EXPECT_EQ(host_host_service(HOST_SERVICE_HELP, 120, 0), 1);
    std::vector<ConsoleNote> help = console_help_topics();
    ASSERT_FALSE(help.empty());
    // The topic's number is kept as decimal text, and the page builds its link from that text.
    EXPECT_EQ(help[0].text, "120");
    std::string page = console_page_messages({}, help);
    EXPECT_NE(page.find("href=\"/help/120\""), std::string::npos) << page;
    // The numbers run from 0 to CONSOLE_HELP_KEPT + 2, three more than the list holds, so the size
    // stays at the bound and the last number asked for stands first.
    for (int i = 0; i < CONSOLE_HELP_KEPT + 3; i++)
        host_host_service(HOST_SERVICE_HELP, i, 0);
    EXPECT_EQ(console_help_topics().size(), (size_t)CONSOLE_HELP_KEPT);
    EXPECT_EQ(console_help_topics()[0].text, std::to_string(CONSOLE_HELP_KEPT + 2));
}

} // namespace

/* count - how often needle stands in text. */
size_t count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

TEST(ConsoleQueuePage, TheTableSortsByLinksThatKeepTheViewBesideBoundedCounts)
{
    QueueView view;
    view.state = "deferred";
    view.search = "a&b";
    view.sort = "subject";
    view.total = 1;
    nlohmann::json jobs = nlohmann::json::parse(R"([{"id": "0000002a", "sender": "",
        "size": 120, "created": 1, "kind": "message", "held": false, "delivering_pid": 0,
        "recipients": [{"address": "x@one.test", "state": "failed"},
                       {"address": "y@two.test", "state": "pending"}],
        "table_state": "failed", "subject": "<b>hi</b>", "last_note": "550 <no>"}])");
    QueueSummary summary;
    summary.ok = true;
    for (int i = 0; i < 35; i++) {
        DomainTally d;
        d.domain = "d" + std::to_string(100 + i) + ".test";
        d.deferred = 100 - i;
        d.last_note = i == 0 ? "421 <slow>" : "";
        summary.tally.domains.push_back(d);
    }
    summary.shape.resize(1);
    summary.shape[0].domain = "TOTAL";
    std::string page = console_page_queue(jobs, view, {}, &summary);

    /* the row: the null sender, the first recipient and how many more, the
     * state, every outside text escaped */
    EXPECT_NE(page.find("<td>&lt;&gt;</td><td>x@one.test <span class=\"more\">and 1 more</span>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<td class=\"state\">failed</td><td class=\"error\">550 &lt;no&gt;</td>"),
              std::string::npos);
    EXPECT_NE(page.find("<td>&lt;b&gt;hi&lt;/b&gt;</td>"), std::string::npos);
    EXPECT_EQ(page.find("<b>hi"), std::string::npos);
    /* the sorted column turns round, another sorts up; both keep the filters */
    EXPECT_NE(page.find("<th aria-sort=\"ascending\"><a href=\"/queue?page=1&amp;state=deferred"
                        "&amp;q=a%26b&amp;sort=subject&amp;dir=desc\" data-sort=\"subject\">"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<a href=\"/queue?page=1&amp;state=deferred&amp;q=a%26b&amp;sort=size\""),
              std::string::npos);
    /* a domain's count filters by it with any state, in the view's order; at
     * most 30 domains, the most waiting first, the rest counted */
    EXPECT_NE(page.find("<a href=\"/queue?page=1&amp;domain=d100.test&amp;q=a%26b&amp;sort=subject"
                        "\">d100.test</a>"),
              std::string::npos);
    EXPECT_NE(page.find("421 &lt;slow&gt;"), std::string::npos);
    EXPECT_EQ(count(page, "domain=d1"), 30u);
    EXPECT_EQ(page.find("d134.test"), std::string::npos);
    EXPECT_NE(page.find("And 5 domains more."), std::string::npos);
    /* the forms carry the order on */
    EXPECT_EQ(count(page, "name=\"sort\" value=\"subject\""), 2u) << "filters and actions";
}
