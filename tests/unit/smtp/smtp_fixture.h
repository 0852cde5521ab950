// The common set-up of the SMTP client's unit tests: the scripted host and
// network, the module's settings the client reads, and one job slot whose
// progress lines a test can read back.
#ifndef TV_TESTS_UNIT_SMTP_FIXTURE_H
#define TV_TESTS_UNIT_SMTP_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/host_interface.h"
#include "core/network_library.h"
#include "delivery/job_slot.h"
#include "diag/console_history.h"
#include "tests/support/module_support.h"
#include "tests/support/scripted_host.h"
#include "tests/support/scripted_session.h"

constexpr const char *kServer = "127.0.0.2";
constexpr const char *kOtherServer = "127.0.0.3";

class SmtpTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // add_job - a job whose recipients all list kServer in field 0; the slot
    // takes it over and the host's cursor stands on its first recipient, as
    // the delivery job leaves it before a transaction.
    ScriptedJob &add_job(const std::string &sender, const std::vector<std::string> &recipients,
                         const std::string &message);
    // open - a session already connected to kServer, greeting read.
    TcpSession *open();
    // record_transcript - set the slot's transcript list up.
    void record_transcript();

    std::vector<std::string> progress() const;
    void clear_progress();
    std::vector<std::string> transcript() const;
    std::string log_text() const;

    JobSlot slot_{};
    ListNode node_{};
    std::string log_path_;
};

// set_text - point a text setting at a literal (nullptr: unset).
void set_myname(const char *text);
void set_helo(const char *text);

#endif
