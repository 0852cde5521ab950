/*
 * queue_shape_test.cpp - the queue's shape with the running host's
 * destinations beside it: a throttled destination, one at its full limit, one
 * with deliveries but nothing pending (a row of its own), one idle with
 * nothing pending (no row), and the shape alone when no host told anything.
 */
#include <gtest/gtest.h>

#include <string>

#include "system/host/queue/queue_shape.h"

using namespace tolvane::host;

namespace {

StoreJob job(int64_t created, const std::vector<std::string> &to)
{
    StoreJob j;
    j.created = created;
    for (const std::string &address : to) {
        StoreRecipient r;
        r.address = address;
        j.recipients.push_back(r);
    }
    return j;
}

/* line_of - the line of text that starts with the domain and a blank, its
 * columns one blank apart. */
std::string line_of(const std::string &text, const std::string &domain)
{
    size_t at = ("\n" + text).find("\n" + domain + " ");
    if (at == std::string::npos)
        return "";
    std::string line = text.substr(at, text.find('\n', at) - at), out;
    for (char c : line)
        if (c != ' ' || (!out.empty() && out.back() != ' '))
            out += c;
    return out;
}

TEST(QueueShape, DestinationsBesideTheAgeBuckets)
{
    const int64_t now = 100000;
    std::vector<StoreJob> jobs = {job(now - 30, {"a@slow.test", "b@slow.test", "c@Fast.test"}),
                                  job(now - 700, {"d@fast.test"})};
    std::vector<ShapeRow> rows = queue_shape(jobs, now);
    std::string alone = queue_shape_text(rows);
    EXPECT_EQ(alone.find("running"), std::string::npos) << alone;
    ASSERT_EQ(shape_domains(rows), (std::vector<std::string>{"fast.test", "slow.test"}));

    shape_add_destinations(&rows, {{"fast.test", 2, 20, 20, 0},
                                   {"idle.test", 0, 20, 20, 0},
                                   {"other.test", 1, 20, 20, 0},
                                   {"slow.test", 5, 5, 20, 3}});
    std::string text = queue_shape_text(rows);
    EXPECT_NE(text.find("160+ running limit\n"), std::string::npos) << text;
    struct Want {
        const char *domain, *line;
    };
    for (const Want &w :
         std::vector<Want>{{"TOTAL", "TOTAL 4 3 0 1 0 0 0 0 8 -"},
                           {"fast.test", "fast.test 2 1 0 1 0 0 0 0 2 20"},
                           {"slow.test", "slow.test 2 2 0 0 0 0 0 0 5 5 throttled (of 20)"},
                           {"other.test", "other.test 0 0 0 0 0 0 0 0 1 20"},
                           {"idle.test", ""}})
        EXPECT_EQ(line_of(text, w.domain), w.line) << text;
}

} // namespace
