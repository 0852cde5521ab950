/*
 * scripted_session.h - a scripted network library for the module's unit tests.
 *
 * scripted_net_install() points g_net at a table whose sessions talk to scripted
 * servers instead of sockets. A server is found by the address a connection is
 * opened to. It answers like a small SMTP server (greeting, EHLO/HELO, MAIL, RCPT
 * per address, DATA, the end of data, STARTTLS, QUIT), each reply a text that may
 * hold several lines; or, when `raw` is not empty, every line the client reads is
 * the next line of `raw`, whatever was sent (for reply-reader edge cases).
 * Everything the client sends is recorded per server.
 */
#ifndef TV_TESTS_SCRIPTED_SESSION_H
#define TV_TESTS_SCRIPTED_SESSION_H

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tcpip.h"

struct ScriptedServer {
    bool refuse_connect = false;
    std::string greeting = "220 scripted.test ESMTP\r\n";
    std::string ehlo_reply = "250-scripted.test\r\n250-SIZE 10240000\r\n250 8BITMIME\r\n";
    std::string helo_reply = "250 scripted.test\r\n";
    std::string mail_reply = "250 sender ok\r\n";
    std::map<std::string, std::string> rcpt_replies; /* by address, case ignored */
    std::string rcpt_default = "250 recipient ok\r\n";
    int max_recipients = 0; /* >0: RCPTs beyond it in one transaction get 452 */
    std::string data_reply = "354 go ahead\r\n";
    std::string end_reply = "250 queued as 1\r\n";
    std::string starttls_reply = "220 ready for TLS\r\n";
    int starttls_result = 1; /* what tcp_starttls and tcp_tls_named give */
    std::string auth_reply = "235 2.7.0 Authentication successful\r\n"; /* the last AUTH step */
    std::string second_ehlo_reply; /* after TLS; empty: ehlo_reply */
    std::string quit_reply = "221 bye\r\n";
    std::deque<std::string> raw;    /* non-empty: scripted line by line */
    int fail_write_after = -1;      /* writes that succeed before every write fails */
    bool close_in_data = false;     /* fail every read and write once DATA was sent */
    bool silent_after_data = false; /* no reply to the end of data (time-out) */
    bool batches_commands = false;  /* buffered writes outside the data are commands,
                                       answered at the flush (a pipelining server) */

    /* recorded */
    int connections = 0;
    std::vector<std::string> commands; /* immediate writes (tcp_bputs/tcp_bprintf) */
    std::string data;                  /* buffered writes (tcp_puts/tcp_printf) */
    std::vector<std::string> messages; /* each complete message data, end marker removed */
    std::vector<std::string> batches;  /* with batches_commands: the text of each flush */
    int closes = 0;
    bool secure = false;
    std::vector<std::string> debug_lines;
    std::vector<std::string> hidden; /* what tcp_bputs_hidden showed instead of each secret */
    std::string tls_name;            /* tcp_tls_named: the name and the check asked for */
    int tls_verify = -1;
    std::vector<int> deadlines; /* every tcp_set_deadline on its connections, in seconds */
};

struct ScriptedNet {
    std::recursive_mutex mutex;
    std::map<std::string, ScriptedServer> servers;
    int before_result = 1;  /* tcp_before */
    bool new_fails = false; /* tcp_new gives 0 */
    int available = 1;      /* tcp_is_available */
    int instances = 1;      /* tcp_count_instances */
    int startup_result = 1; /* tcp_startup_ex */
    int befores = 0, afters = 0, news = 0, disposes = 0;
    std::vector<int> after_arguments;
    int global_timeout = -1; /* last tcp_set_global(.., 0, v) */
    std::string log_path;    /* tcp_set_global_logging */
    int log_mode = 0;
};

ScriptedNet &scripted_net();
/* scripted_net_install - reset the scripted network and point g_net at it. */
void scripted_net_install();
/* scripted_net_restore - point g_net back at the real library. */
void scripted_net_restore();
ScriptedServer &scripted_server(const std::string &address);
/* scripted_session_open - a session already connected to address (for tests of
 * functions that take an open session). */
TcpSession *scripted_session_open(const std::string &address);

#endif
