/*
 * te_addr_unit_test.cpp - the DNS library's parts that need no name server: the
 * result texts, name-server lists as _resolv_info reports them, names refused
 * before any query, address literals, and the reading of malformed or unusual
 * DNS replies (te_addr_reply.cpp compiled in).
 *
 * The name servers are set to a loopback port where nothing listens before any
 * resolution, so nothing ever reaches the system's resolvers.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "system/te_addr/te_addr_internal.h"
#include "tests/integration/dns/te_addr_harness.h"

namespace {

// The suite setup installs it, and the test that swaps name-server lists puts it back at its end,
// because the setting is shared by the tests that resolve names after it.
const char *kDeadServer = "127.0.0.1:25397";

// The library is started once for the suite and its name-server list carries over from test to
// test; only the recorded console is emptied before each one. A test that changes the list must
// therefore restore kDeadServer.
class TeAddrLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(init_te_addr(1, 1));
        te_addr().set_nameservers(kDeadServer);
    }
    void SetUp() override
    {
        std::lock_guard<std::mutex> hold(recorded().mutex);
        recorded().console.clear();
    }
    // Gives a copy made under the lock, so a test can look through the lines without holding the
    // mutex.
    std::vector<std::string> console()
    {
        std::lock_guard<std::mutex> hold(recorded().mutex);
        return recorded().console;
    }
};

TEST_F(TeAddrLibrary, ResultTextsFitAndUnknownCodesAreNamed)
{
    // 4242 stands for a code without a text of its own: decode falls back to one that carries the
    // number.
    const std::pair<int32_t, const char *> texts[] = {
        {DNS_CODE_NXDOMAIN, "domain does not exist"},
        {DNS_CODE_NULL_MX, "domain accepts no mail (null MX)"},
        {DNS_CODE_NO_ADDRESS, "no mail server address found"},
        {DNS_CODE_SERVFAIL, "name server failure"},
        {DNS_CODE_REFUSED, "query refused"},
        {DNS_CODE_TIMEOUT, "no answer from name servers (time-out)"},
        {DNS_CODE_BAD_NAME, "not a valid domain name"},
        {DNS_CODE_BAD_REPLY, "unusable answer from name server"},
        {DNS_CODE_MALFORMED, "malformed answer from name server"},
        {DNS_CODE_INTERNAL, "resolver error"},
        {DNS_CODE_NOT_STORED, "host could not store the servers"},
        {4242, "DNS error 4242"},
    };
    for (const auto &entry : texts) {
        char buffer[256];
        // The fill leaves no zero byte in the buffer, so the string comparison below passes only
        // if decode writes the terminator itself.
        memset(buffer, 'z', sizeof buffer);
        // This compares addresses, not text: decode must return the very buffer it was given.
        EXPECT_EQ(buffer, te_addr().decode(entry.first, buffer));
        EXPECT_STREQ(entry.second, buffer);
        // The longest text in the table, the time-out one, has 38 characters.
        EXPECT_LE(strlen(buffer), 40u) << "the module prints 40 characters";
    }
    // Without a buffer decode still returns a readable text, so here the contents are compared.
    EXPECT_STREQ("query refused", te_addr().decode(DNS_CODE_REFUSED, nullptr));
}

TEST_F(TeAddrLibrary, NameServerListsKeepGoodEntriesAndWarnOfBadOnes)
{
    struct ListCase {
        const char *list;
        const char *info;
        size_t warnings;
    };
    const ListCase cases[] = {
        {"127.0.0.1:25353", "DNS: using name servers 127.0.0.1:25353", 0},
        {" 127.0.0.1 , 127.0.0.2:5300,", "DNS: using name servers 127.0.0.1:53, 127.0.0.2:5300", 0},
        {"[::1]:5353,::1", "DNS: using name servers [::1]:5353, [::1]:53", 0},
        {"bogus, 127.0.0.3:25353, 1.2.3.4:0, 1.2.3.4:70000, 1.2.3.256, 1.2.3.4:, [::1",
         "DNS: using name servers 127.0.0.3:25353", 6},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.list);
        // Called by hand to empty the recorded console, so that the warnings counted below belong
        // to this list alone.
        SetUp();
        te_addr().set_nameservers(c.list);
        te_addr().info();
        std::vector<std::string> lines = console();
        // info() adds one line after the warnings, hence the plus one. The assertion is fatal
        // because the loop below indexes the lines by the expected number of warnings.
        ASSERT_EQ(c.warnings + 1, lines.size());
        for (size_t i = 0; i < c.warnings; i++)
            EXPECT_EQ(0u, lines[i].rfind("DNS: ignoring bad name server entry", 0)) << lines[i];
        EXPECT_EQ(c.info, lines.back());
    }
    /* Handing the same text over again (every delivery thread does) warns no more. */
    SetUp();
    // cases[3] is the list the loop installed last, so this text equals the one in force. A
    // different list in between would bring the warnings back.
    te_addr().set_nameservers(cases[3].list);
    EXPECT_TRUE(console().empty());

    /* Empty, or nothing usable: the system's resolvers. */
    for (const char *list : {"", "bogus"}) {
        SetUp();
        te_addr().set_nameservers(list);
        te_addr().info();
        ASSERT_FALSE(console().empty());
        // Only the last line is looked at, since "bogus" also leaves a warning before it. rfind
        // from position 0 returning 0 means the line starts with this text.
        EXPECT_EQ(0u, console().back().rfind("DNS: using the system's name servers", 0))
            << console().back();
    }
    // At this point the system's resolvers are in force; without this line a later resolution in
    // the suite could reach them.
    te_addr().set_nameservers(kDeadServer);
}

TEST_F(TeAddrLibrary, BadNamesFailForGoodWithoutAQuery)
{
    // A DNS label holds at most 63 bytes, so 64 is the shortest label that is too long.
    const std::string long_label = std::string(64, 'a') + ".test";
    std::string long_name;
    // Each pass adds ten characters, so the loop stops at 260 and the ending makes 264, beyond the
    // 253 a name may have in text form. The labels stay at nine characters, which leaves the total
    // length as the only fault.
    while (long_name.size() < 254)
        long_name += "abcdefghi.";
    long_name += "test";
    const char *names[] = {"",
                           " ",
                           "bad..name",
                           ".lead.test",
                           "a b.test",
                           "semi;colon.test",
                           "[300.1.1.1]",
                           "[IPv6:::1]",
                           "quote\".test",
                           long_label.c_str(),
                           long_name.c_str(),
                           nullptr};
    for (const char *name : names) {
        SCOPED_TRACE(name ? name : "(null)");
        // Reset for each name, so a code left by the previous one cannot satisfy the check.
        int32_t code = 0;
        EXPECT_EQ(-1, te_addr().resolve(nullptr, 7, name, &code));
        EXPECT_EQ(DNS_CODE_BAD_NAME, code);
    }
    // All the names were resolved under the same id 7, so one look after the loop covers them
    // together.
    EXPECT_TRUE(stored_for(7).empty());
}

TEST_F(TeAddrLibrary, AddressLiteralIsStoredAsItIs)
{
    // Starts at -1 to show that success also writes the code. The brackets come off before the
    // address is stored.
    int32_t code = -1;
    EXPECT_EQ(1, te_addr().resolve(nullptr, 8, "[127.0.0.42]", &code));
    EXPECT_EQ(DNS_CODE_NONE, code);
    EXPECT_EQ(std::vector<std::string>{"127.0.0.42"}, stored_for(8));
}

/* ---- reply reading --------------------------------------------------------- */

/* A DNS message put together by hand: header, one question, records. */
struct Message {
    std::vector<unsigned char> bytes;
    // Records per section: answer, authority, additional. They stay out of the header until done()
    // writes them.
    unsigned counts[3] = {0, 0, 0};

    // Starts with a zeroed 12-byte header and appends the question. Bytes 2 and 3 mark a reply
    // with recursion desired and available and response code 0.
    explicit Message(const std::string &question, int qtype = TA_TYPE_MX)
    {
        bytes.assign(12, 0);
        bytes[2] = 0x81;
        bytes[3] = 0x80;
        bytes[5] = 1; /* one question */
        name(question);
        u16(qtype);
        u16(TA_CLASS_IN);
    }
    // High byte first, the byte order of DNS messages.
    void u16(unsigned v)
    {
        bytes.push_back((unsigned char)(v >> 8));
        bytes.push_back((unsigned char)v);
    }
    void u32(uint32_t v)
    {
        u16(v >> 16);
        u16(v & 0xffff);
    }
    // Writes each label behind its length and closes with a zero byte: "mail.test" becomes 4 mail
    // 4 test 0, and an empty text just the 0. Names are never compressed here, so record sizes can
    // be worked out by hand.
    void name(const std::string &text)
    {
        size_t start = 0;
        while (start < text.size()) {
            size_t dot = text.find('.', start);
            if (dot == std::string::npos)
                dot = text.size();
            bytes.push_back((unsigned char)(dot - start));
            bytes.insert(bytes.end(), text.begin() + (long)start, text.begin() + (long)dot);
            start = dot + 1;
        }
        bytes.push_back(0);
    }
    /* record - owner, type, TTL and raw data in section 0 answer, 1 authority, 2 additional. */
    void record(int section, const std::string &owner, int type, uint32_t ttl,
                const std::vector<unsigned char> &data)
    {
        name(owner);
        u16((unsigned)type);
        u16(TA_CLASS_IN);
        u32(ttl);
        // The length is taken from the data as given, so a test can pass data too short for its
        // type and still have a consistent record.
        u16((unsigned)data.size());
        bytes.insert(bytes.end(), data.begin(), data.end());
        // The bytes are only appended, while the section is just a count; records must be added in
        // the order answer, authority, additional to land where the header says.
        counts[section]++;
    }
    static std::vector<unsigned char> encoded(const std::string &text)
    {
        // The question is thrown away at once; the object only lends its name() encoder.
        Message m("x");
        m.bytes.clear();
        m.name(text);
        return m.bytes;
    }
    void mx(int section, const std::string &owner, unsigned pref, const std::string &host,
            uint32_t ttl = 60)
    {
        std::vector<unsigned char> data{(unsigned char)(pref >> 8), (unsigned char)pref};
        // An empty host becomes the root name, a single zero byte, which is how a null MX is
        // written.
        std::vector<unsigned char> target =
            host.empty() ? std::vector<unsigned char>{0} : encoded(host);
        data.insert(data.end(), target.begin(), target.end());
        record(section, owner, TA_TYPE_MX, ttl, data);
    }
    void a(int section, const std::string &owner, unsigned last, uint32_t ttl = 60)
    {
        record(section, owner, TA_TYPE_A, ttl, {127, 0, 0, (unsigned char)last});
    }
    void cname(const std::string &owner, const std::string &target, uint32_t ttl = 60)
    {
        record(0, owner, TA_TYPE_CNAME, ttl, encoded(target));
    }
    std::vector<unsigned char> done() const
    {
        // Works on a copy, so done() can be called repeatedly and the message can still grow. The
        // counts go to bytes 6 to 11, two per section: i = 2 fills bytes 10 and 11.
        std::vector<unsigned char> out = bytes;
        for (int i = 0; i < 3; i++) {
            out[6 + 2 * i] = (unsigned char)(counts[i] >> 8);
            out[7 + 2 * i] = (unsigned char)counts[i];
        }
        return out;
    }
};

int read_mx(const std::vector<unsigned char> &reply, const std::string &name,
            std::vector<TaMxRecord> &mx, std::vector<TaAddressRecord> &additional, uint32_t *ttl)
{
    return ta_read_mx_reply(reply.data(), (int)reply.size(), name, mx, additional, ttl);
}

// Follows mail.test to real.test and keeps the MX records owned by the alias target, in reply
// order. Owners match whatever their case, hosts come out in lower case, and the intruder is
// dropped despite having the lowest preference.
TEST(TeAddrReply, MxAliasesAndAdditionalAddresses)
{
    Message m("mail.test");
    m.cname("mail.test", "real.test", 30);
    m.mx(0, "real.test", 10, "mx1.real.test", 0x80000001u); /* top bit set: TTL 0 */
    m.mx(0, "elsewhere.test", 5, "intruder.test");          /* not on the chain */
    m.mx(0, "REAL.test", 20, "MX2.Real.Test");
    m.a(2, "mx1.real.test", 2);
    std::vector<TaMxRecord> mx;
    std::vector<TaAddressRecord> additional;
    uint32_t chain_ttl = 0;
    ASSERT_EQ(1, read_mx(m.done(), "mail.test", mx, additional, &chain_ttl));
    ASSERT_EQ(2u, mx.size());
    EXPECT_EQ("mx1.real.test", mx[0].host);
    EXPECT_EQ(0u, mx[0].ttl);
    EXPECT_EQ("mx2.real.test", mx[1].host);
    EXPECT_EQ(20, mx[1].preference);
    // The alias's own TTL, reported apart from the TTLs of the MX records, which are 0 and 60
    // here.
    EXPECT_EQ(30u, chain_ttl);
    ASSERT_EQ(1u, additional.size());
    EXPECT_EQ("mx1.real.test", additional[0].owner);
}

TEST(TeAddrReply, NullMxAndAliasLoop)
{
    Message null_mx("nullmx.test");
    null_mx.mx(0, "nullmx.test", 0, "");
    std::vector<TaMxRecord> mx;
    std::vector<TaAddressRecord> additional;
    uint32_t ttl;
    ASSERT_EQ(1, read_mx(null_mx.done(), "nullmx.test", mx, additional, &ttl));
    ASSERT_EQ(1u, mx.size());
    EXPECT_EQ("", mx[0].host);

    // The aliases point at each other; reading must come to an end and still find the address
    // owned by b.test.
    Message loop("a.test", TA_TYPE_A);
    loop.cname("a.test", "b.test");
    loop.cname("b.test", "a.test");
    loop.a(0, "b.test", 5);
    std::vector<TaAddressRecord> out;
    ASSERT_EQ(1, ta_read_a_reply(loop.done().data(), (int)loop.done().size(), "a.test", out));
    ASSERT_EQ(1u, out.size());
}

TEST(TeAddrReply, MalformedRepliesAreRefused)
{
    Message good("x.test");
    good.mx(0, "x.test", 10, "mx.x.test");
    // 55 bytes: header 12, question 12, then the record with 18 bytes up to its data and 13 of
    // data (2 for the preference, 11 for the host name). The damaged variants below count on this
    // layout.
    const std::vector<unsigned char> whole = good.done();

    std::vector<std::vector<unsigned char>> bad;
    bad.push_back(std::vector<unsigned char>(whole.begin(), whole.begin() + 11)); /* short header */
    bad.push_back(std::vector<unsigned char>(whole.begin(), whole.end() - 3));    /* cut record */
    {
        std::vector<unsigned char> r = whole;
        r[7] = 2; /* two answers claimed, one present */
        bad.push_back(r);
    }
    {
        std::vector<unsigned char> r = whole;
        r[6] = 0xff; /* 65281 records claimed */
        r[7] = 0x01;
        bad.push_back(r);
    }
    {
        Message m("x.test");
        m.record(0, "x.test", TA_TYPE_MX, 60, {0, 10}); /* MX data without a name */
        bad.push_back(m.done());
    }
    {
        Message m("x.test");
        m.mx(0, "x.test", 10, "mx.x.test");
        std::vector<unsigned char> r = m.done();
        // The length field sits just before the 13 data bytes, so its high byte is 15 from the
        // end; 0x01 over the existing 0x0d gives 269.
        r[r.size() - 15] = 0x01; /* data length 269, 13 bytes present */
        bad.push_back(r);
    }
    {
        /* the answer's owner is a compression pointer to itself */
        Message m("x.test");
        std::vector<unsigned char> r = m.done();
        // The message ends after the question, so at is 24 and the pointer bytes are 0xc0 0x18,
        // naming their own offset.
        size_t at = r.size();
        r.push_back((unsigned char)(0xc0 | (at >> 8)));
        r.push_back((unsigned char)at);
        // The remainder is a well-formed MX record: type 15, class 1, TTL 60, three bytes of data
        // with preference 10 and the root name. Only the owner is at fault.
        const unsigned char rest[] = {0, 15, 0, 1, 0, 0, 0, 60, 0, 3, 0, 10, 0};
        r.insert(r.end(), rest, rest + sizeof rest);
        // The record was appended without record(), so done() counted no answer.
        r[7] = 1;
        bad.push_back(r);
    }
    for (size_t i = 0; i < bad.size(); i++) {
        SCOPED_TRACE(i);
        std::vector<TaMxRecord> mx;
        std::vector<TaAddressRecord> additional;
        uint32_t ttl;
        EXPECT_EQ(0, read_mx(bad[i], "x.test", mx, additional, &ttl));
        // A reply that cannot be read also yields no negative TTL, and the fallback passed in
        // comes back.
        EXPECT_EQ(60u, ta_negative_ttl(bad[i].data(), (int)bad[i].size(), 60));
    }
}

TEST(TeAddrReply, NegativeTtlFromTheSoa)
{
    Message m("gone.test");
    std::vector<unsigned char> soa = Message::encoded("ns.test");
    std::vector<unsigned char> rname = Message::encoded("host.test");
    soa.insert(soa.end(), rname.begin(), rname.end());
    // Serial 1, refresh 3600, retry 600, expire 86400, minimum 30, each as four bytes.
    const unsigned char numbers[20] = {0, 0,  0, 1, 0,  0,   14, 16, 0, 0,
                                       2, 88, 0, 1, 81, 128, 0,  0,  0, 30};
    soa.insert(soa.end(), numbers, numbers + 20); /* minimum 30 */
    m.record(1, "test", TA_TYPE_SOA, 300, soa);
    // 30 differs from both the record's TTL of 300 and the fallback of 60, so it can only come
    // from the minimum field. Without an SOA, below, the fallback is returned.
    EXPECT_EQ(30u, ta_negative_ttl(m.done().data(), (int)m.done().size(), 60));
    Message none("gone.test");
    EXPECT_EQ(60u, ta_negative_ttl(none.done().data(), (int)none.done().size(), 60));
}

} // namespace
