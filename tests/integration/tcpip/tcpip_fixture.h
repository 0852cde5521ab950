/*
 * tcpip_fixture.h - the client side shared by the session library's tests: a
 * library instance with a short time-out, one session, and the address and
 * port ranges the tests use (127.0.0.2 serves, 127.0.0.3 refuses).
 */
#ifndef TV_TESTS_TCPIP_FIXTURE_H
#define TV_TESTS_TCPIP_FIXTURE_H

#include "platform/tcpip.h"
#include "tests/integration/tcpip/test_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

constexpr const char *kServerAddress = "127.0.0.2";
constexpr const char *kSilentAddress = "127.0.0.3";

class TcpipTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        instance = tcp_startup_ex(0, 30, "tcpip test client");
        ASSERT_GE(instance, 1);
        ASSERT_EQ(tcp_set_global(instance, TCP_OPT_TIMEOUT, 5), 1);
        ASSERT_EQ(tcp_set_global_logging(instance, "", "TE", 0), 1);
        session = tcp_new(instance, 2, 0, 0);
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override
    {
        tcp_dispose(session);
        tcp_shutdown(instance);
    }

    /* connect_to - open the session's connection to the server. */
    void connect_to(const TestServer &server)
    {
        ASSERT_TRUE(server.ok());
        ASSERT_EQ(tcp_open_connection(kServerAddress, server.port(), session), 1);
    }

    /* gets - one tcp_gets into a string ("" on failure, result in *rc). */
    std::string gets(int32_t size = 1024, int *rc = nullptr)
    {
        std::string buf((size_t)size, '\0');
        int n = tcp_gets(session, buf.data(), size);
        if (rc)
            *rc = n;
        return n > 0 ? std::string(buf.c_str()) : std::string();
    }

    static double seconds_since(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    TcpInstance instance = 0;
    TcpSession *session = nullptr;
};

#endif
