/*
 * host_test_base.h - a fresh base directory with an open queue store for each
 * test of the host, removed again afterwards, and helpers that queue a message
 * and read jobs back.
 */
#ifndef TV_TESTS_UNIT_HOST_SUPPORT_HOST_TEST_BASE_H
#define TV_TESTS_UNIT_HOST_SUPPORT_HOST_TEST_BASE_H

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "system/host/store/records.h"

/* The message the queue helpers queue unless told otherwise. */
extern const char *const HOST_TEST_MESSAGE;

class HostBase : public ::testing::Test {
protected:
    std::string base;
    void SetUp() override;
    void TearDown() override;
    /* write - a file under the base directory */
    void write(const std::string &name, const std::string &content);
    std::string slurp(const std::string &path);
    /* queue - a message for the recipients through queue_message; its id. */
    int64_t queue(const std::vector<std::string> &rcpts,
                  const std::string &sender = "s@client.test",
                  const std::string &data = HOST_TEST_MESSAGE);
    /* load - the stored job with its notes (a failure when there is none). */
    tolvane::host::StoreJob load(int64_t id);
    /* reports - the host's own reports in the queue, oldest first. */
    std::vector<tolvane::host::StoreJob> reports();
};

#endif
