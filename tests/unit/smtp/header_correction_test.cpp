// Completing From and Reply-To addresses that lack a domain: one header at a
// time, and the scan of a message's header section.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "smtp/header_correction.h"
#include "tests/unit/smtp/smtp_fixture.h"

namespace {

class HeaderCorrectionTest : public SmtpTest {
protected:
    // The buffer is filled with 'z' so that output left unwritten shows up as wrong text. Since
    // the result is read as a C string, the function must terminate it, also when it has nothing
    // to give.
    std::string correct(const std::string &header, int kind, int *result = nullptr, int size = 1023)
    {
        std::vector<char> out(static_cast<size_t>(size), 'z');
        int r = correct_address_header(header.c_str(), kind, out.data(), size);
        if (result)
            *result = r;
        return out.data();
    }
};

const std::string kFromComment = "Comment: 'From' field corrected by mail host local.test.\r\n";
const std::string kReplyComment =
    "Comment: 'Reply-to' header corrected by mail host local.test.\r\n";

TEST_F(HeaderCorrectionTest, CompletesAddressesWithoutDomain)
{
    struct {
        const char *name;
        std::string header;
        int kind;
        int result;
        std::string out;
    } cases[] = {
        {"bare name", "From: joe", HEADER_FROM, 1, kFromComment + "From: joe@local.test"},
        {"with personal name", "From: Joe Bloggs <joe>", HEADER_FROM, 1,
         kFromComment + "From: <joe@local.test> (Joe Bloggs)"},
        {"all have domains", "From: a@x.org, Bee <b@y.org>", HEADER_FROM, 1, ""},
        {"no address", "From:   ", HEADER_FROM, 0, ""},
        {"null address left alone", "Reply-To: <>", HEADER_REPLY_TO, 1, ""},
        {"only the second lacks a domain", "From: a@x.org, bob, C <c@y.org>", HEADER_FROM, 1,
         kFromComment + "From: a@x.org, bob@local.test, C <c@y.org>"},
        {"reply-to", "REPLY-TO:\tbob", HEADER_REPLY_TO, 1,
         kReplyComment + "Reply-to: bob@local.test"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // No case expects -5, so a result that was never set cannot pass.
        int result = -5;
        EXPECT_EQ(correct(c.header, c.kind, &result), c.out);
        EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(list_allocation_count(7020), 0); // every address copy freed
}

TEST_F(HeaderCorrectionTest, FoldsAfterLinesLongerThanEightyCharacters)
{
    const std::string a1 = std::string(30, 'a') + "@x.org"; // 36 characters each
    const std::string a2 = std::string(30, 'b') + "@x.org";
    const std::string a3 = std::string(30, 'c') + "@x.org";
    const std::string a4 = std::string(30, 'd') + "@x.org";
    const std::string a5 = std::string(30, 'e') + "@x.org";
    // "From: bob@local.test" is 20; +2+36 = 58; +2+36 = 96 > 80: fold; 1+36 = 37; +2+36 = 75; ...
    std::string header = "From: bob, " + a1 + ", " + a2 + ", " + a3 + ", " + a4 + ", " + a5;
    // The length is tested after an address is added, so the line with a2 reaches 96 before the
    // fold. The last line also passes 80, with 75 + 2 + 36 = 113, but no address follows and so no
    // fold does.
    EXPECT_EQ(correct(header, HEADER_FROM), kFromComment + "From: bob@local.test, " + a1 + ", " +
                                                a2 + ",\r\n " + a3 + ", " + a4 + ", " + a5);
}

TEST_F(HeaderCorrectionTest, StopsTakingAddressesAtTheLimit)
{
    std::string header = "From: bob";
    std::vector<std::string> addresses;
    // Each address takes at least 22 characters with its separator, so 400 of them come to more
    // than 8800.
    for (int i = 0; i < 400; i++) {
        addresses.push_back("user" + std::to_string(1000 + i) + "@example.org"); // 20 characters
        header += ", " + addresses.back();
    }
    // The buffer is far larger than the text, so only the limit on the replacement can end the
    // list.
    const int big = 16384;
    std::string out = correct(header, HEADER_FROM, nullptr, big);
    EXPECT_GE(out.size(), static_cast<size_t>(HEADER_REPLACEMENT_LIMIT));
    // The limit is tested before an address is taken, so the text can pass it by one separator and
    // one address: at most 4 for ",\r\n " and 20 for the address.
    EXPECT_LE(out.size(), static_cast<size_t>(HEADER_REPLACEMENT_LIMIT) + 4 + 20);
    // the last address taken is whole, and those behind the limit are not there
    const std::string last = out.substr(out.size() - 20);
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), last), addresses.end());
    EXPECT_EQ(out.find("user1399"), std::string::npos);

    // What the transaction gets ends after a whole address, never inside one
    // or inside a fold.
    std::string cut = correct(header, HEADER_FROM);
    ASSERT_FALSE(cut.empty());
    // The usual size of 1023 includes the terminator, which leaves 1022 characters.
    EXPECT_LE(cut.size(), 1022u);
    EXPECT_EQ(cut, out.substr(0, cut.size()));
    // An address is "user", four digits and "@example.org", 4 + 4 + 12 = 20 characters. If the
    // tail has this shape, the cut did not fall inside one.
    const std::string tail = cut.substr(cut.size() - 20);
    EXPECT_EQ(tail.substr(0, 4), "user");
    EXPECT_EQ(tail.substr(8), "@example.org");
    // What follows the cut in the long output must begin with a separator, so neither a stray
    // comma nor half a fold stays at the end.
    const std::string rest = out.substr(cut.size());
    EXPECT_TRUE(rest.rfind(", ", 0) == 0 || rest.rfind(",\r\n ", 0) == 0);
}

TEST_F(HeaderCorrectionTest, AnAddressThatWouldNotFitStaysUncompleted)
{
    const std::string fits(240, 'f'); // 240 + "@local.test" = 251 characters
    // With the domain this would be 250 + 11 = 261 characters, beyond the room for one address.
    const std::string too_long(250, 'g');
    EXPECT_EQ(correct("From: " + fits, HEADER_FROM),
              kFromComment + "From: " + fits + "@local.test");
    EXPECT_EQ(correct("From: " + too_long, HEADER_FROM), "");
    // The personal name counts too. The completed address alone has 130 + 11 = 141 characters and
    // would fit, but with the name of 120 it passes 251.
    EXPECT_EQ(
        correct("From: " + std::string(120, 'N') + " <" + std::string(130, 'h') + ">", HEADER_FROM),
        "");
    // the long one is left as it was while another is completed
    EXPECT_EQ(correct("From: " + too_long + ", bob", HEADER_FROM),
              kFromComment + "From: " + too_long + ",\r\n bob@local.test");
    // a replacement whose first address does not fit the caller's buffer is not given
    EXPECT_EQ(correct("From: " + fits, HEADER_FROM, nullptr, 200), "");
}

class SenderScanTest : public HeaderCorrectionTest {
protected:
    // Runs the scan over a message of its own job and returns both replacements. The scan has to
    // give 1 in each case, even when neither header needs a change, and both buffers must then
    // hold terminated strings.
    std::pair<std::string, std::string> scan(const std::string &message)
    {
        ScriptedJob &job = add_job("a@b.test", {"r@x.test"}, message);
        char from[1024], reply[1024];
        std::memset(from, 'z', sizeof from);
        std::memset(reply, 'z', sizeof reply);
        EXPECT_EQ(scan_sender_headers(job.handle, from, reply, 1023), 1);
        return {from, reply};
    }
};

TEST_F(SenderScanTest, ReadsTheHeaderSectionOnce)
{
    struct {
        const char *name;
        std::string message;
        std::string from, reply;
    } cases[] = {
        {"neither header; the body is not looked at", "Subject: x\r\n\r\nFrom: bob\r\n", "", ""},
        {"both headers", "from: bob\r\nTo: x@y\r\nReply-To: carl\r\n\r\nbody\r\n",
         kFromComment + "From: bob@local.test", kReplyComment + "Reply-to: carl@local.test"},
        {"folded over three lines", "From: bob,\r\n  carl,\r\n\tdave\r\nSubject: s\r\n\r\n",
         kFromComment + "From: bob@local.test, carl@local.test, dave@local.test", ""},
        {"the last occurrence decides", "From: bob\r\nFrom: a@x.org\r\n\r\n", "", ""},
        {"header is the last line of the data", "Subject: s\r\nFrom: bob\r\n", "", ""},
        {"data ends inside the folds", "From: bob,\r\n carl\r\n", "", ""},
        {"an empty line ends the folds", "From: bob\r\n\r\n carl\r\n",
         kFromComment + "From: bob@local.test", ""},
        {"LF line ends", "From: bob\n\nbody\n", kFromComment + "From: bob@local.test", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto [from, reply] = scan(c.message);
        EXPECT_EQ(from, c.from);
        EXPECT_EQ(reply, c.reply);
    }
}

TEST_F(SenderScanTest, FoldsBeyondTheRoomAreLeftOut)
{
    // A first line of 1000 characters leaves room for 22 characters of folds.
    std::string first = "From: bob," + std::string(990, ' ');
    // The first fold has 911 characters with dave at its end, so the 22 that fit hold carl and
    // blanks. Nothing is left for the third line, and its long name must not appear.
    std::string message = first + "\r\n carl, " + std::string(900, ' ') + "dave\r\n " +
                          std::string(1000, 'e') + "\r\n\r\n";
    auto [from, reply] = scan(message);
    EXPECT_EQ(from, kFromComment + "From: bob@local.test, carl@local.test");
}

} // namespace
