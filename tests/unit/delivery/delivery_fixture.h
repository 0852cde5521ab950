// The scripted world of the delivery-job tests: the scripted host and network,
// a scripted resolver bound in place of the DNS library, an access list, the
// general log in the host's base directory, and a JobSlot made as the poller
// makes it.
#ifndef TV_TESTS_DELIVERY_FIXTURE_H
#define TV_TESTS_DELIVERY_FIXTURE_H

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/baselib.h"
#include "platform/host_interface.h"
#include "tests/support/scripted_host.h"
#include "tests/support/scripted_session.h"

/* The module loads a scripted DNS library (scripted_dns_library.cpp) through
 * its own dns_load; the library answers through the rules below. */

/* What the scripted resolver answers for a domain; domains without a rule
 * resolve with the server fields the test gave the recipient. */
struct ResolveRule {
    int result = 1; /* >0 resolved, 0 temporary, <0 permanent */
    int32_t code = 0;
    std::vector<std::string> servers; /* stored through the host when result > 0 */
};

class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    /* A fresh world for the next case of a table. */
    void fresh()
    {
        TearDown();
        SetUp();
    }

    /* A job of one sender and these recipients; each recipient's server
     * fields are set from the given lists (missing fields stay empty). */
    JobHandle add_job(const std::vector<std::string> &recipients,
                      const std::vector<std::vector<std::string>> &servers,
                      const std::string &message = kMessage);
    /* The job's JobSlot on the active-jobs list and the thread counted, as the
     * poller leaves them for a delivery thread. */
    ListNode *start_slot(JobHandle job);
    /* Run the job's delivery thread to its end on this thread. */
    void run_job(JobHandle job);

    void set_acl(const std::string &content);
    void resolve(const std::string &domain, const ResolveRule &rule);
    /* The module loads its DNS library from a directory without one. */
    void without_dns_library();
    /* How many name-server lists the DNS library has been handed so far, and
     * the last one. */
    int nameserver_lists();
    std::string last_nameservers();
    /* An SMTP server that offers STARTTLS. */
    ScriptedServer &tls_server(const std::string &address);

    std::vector<std::string> history(); /* console history lines */
    std::vector<std::string> history_matching(const std::string &prefix);
    std::vector<std::string> log_lines(); /* "<class> <text>" */
    std::vector<int> statuses(JobHandle job, int recipient);
    std::vector<std::string> notes(JobHandle job); /* every diagnostic's text */

    static const std::string kMessage;
};

/* Elapsed time the delivery clock reports after the job's start. */
void set_elapsed_seconds(int seconds);

#endif
