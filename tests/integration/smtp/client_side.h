// The client side of the SMTP client's integration tests: the real session
// library in g_net with a short time-out, one session, the scripted host for
// the job data, the settings the client reads and one job slot.
#ifndef TV_TESTS_INTEGRATION_SMTP_CLIENT_SIDE_H
#define TV_TESTS_INTEGRATION_SMTP_CLIENT_SIDE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/host_interface.h"
#include "core/network_library.h"
#include "delivery/job_slot.h"
#include "tests/support/module_support.h"
#include "tests/support/scripted_host.h"

constexpr int kClientTimeout = 3; /* seconds, every connect, read and write */

class ClientSide : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // add_job - a job whose recipients all list server in field 0; the host's
    // cursor stands on the first recipient, as the delivery job leaves it.
    ScriptedJob &add_job(const std::string &server, const std::string &sender,
                         const std::vector<std::string> &recipients, const std::string &message);
    std::vector<std::string> progress() const;

    TcpInstance instance_ = 0;
    TcpSession *session_ = nullptr;
    JobSlot slot_{};
    ListNode node_{};
};

#endif
