/*
 * host_test_base.h - a fresh base directory with an open queue store for each
 * test of the host, removed again afterwards.
 */
#ifndef TV_TESTS_UNIT_HOST_SUPPORT_HOST_TEST_BASE_H
#define TV_TESTS_UNIT_HOST_SUPPORT_HOST_TEST_BASE_H

#include <gtest/gtest.h>
#include <string>

class HostBase : public ::testing::Test {
protected:
    std::string base;
    void SetUp() override;
    void TearDown() override;
    /* write - a file under the base directory */
    void write(const std::string &name, const std::string &content);
    std::string slurp(const std::string &path);
};

#endif
