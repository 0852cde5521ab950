/*
 * local_socket.h - submission by the users of this machine: a Unix socket
 * (base/submit.sock, open to every local user) on which the running host
 * takes one message per connection, with the submitting user's uid as the
 * kernel reports it (SO_PEERCRED), never as the client claims it.
 *
 * The conversation: the client sends one line of JSON {"sender", "have_sender",
 * "sender_name", "recipients", "size"} and then exactly size bytes of message;
 * the server answers one line of JSON {"ok", "temporary", "id", "error"} once
 * the owner's accept function has decided (a 250 to the final dot, in SMTP
 * terms). Without a sender the envelope sender is the user's login name at
 * the server's host name. A request {"list": true} (no message) asks for the
 * queue as mailq shows it: {"ok", "text"} from the owner's list function,
 * for any local user (the listing holds envelopes and reasons, never a
 * message's content); its reply may be up to LOCAL_LISTING_MAX bytes.
 *
 * Places: every connection is accepted at once and its uid read; it is served
 * when fewer than max_connections are served and fewer than
 * max_connections_per_uid of its user, else it waits (at most timeout, and a
 * bounded number per user; beyond that it is answered "try again later" at
 * once). So one user's idle connections never hold another user's sendmail.
 *
 * Serves the host's run (the server) and the sendmail command (the client).
 * Return contracts: start gives the server or null with *error; local_submit
 * gives 1 answered (*reply says how), 0 no server listens, -1 the conversation
 * broke (*error says where); local_listing the same with the text.
 */
#ifndef TV_SYSTEM_HOST_LISTENER_LOCAL_SOCKET_H
#define TV_SYSTEM_HOST_LISTENER_LOCAL_SOCKET_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "system/host/listener/listener.h"

namespace tolvane::host::listener {

struct LocalConfig {
    std::string path;     /* the socket's file */
    std::string hostname; /* the domain of a default sender */
    std::size_t max_message_size = 64u * 1024 * 1024;
    std::size_t max_recipients = 1000;
    int max_connections = 16;        /* served at once; more wait for a place */
    int max_connections_per_uid = 4; /* of one user at once, so no user takes all */
    /* the request line must come this soon after a connection is served (a
     * client that sends nothing holds its place no longer) */
    std::chrono::milliseconds request_timeout{5000};
    std::chrono::milliseconds timeout{30000}; /* for the whole request with its message */
    std::function<void(const std::string &)> log;
    /* the queue as mailq shows it, for the asking uid; null: listings refused */
    std::function<std::string(long uid)> list_queue;
};

/* The longest listing a client reads. */
inline constexpr std::size_t LOCAL_LISTING_MAX = 32u * 1024 * 1024;

class LocalServer {
public:
    /* start - bind path (mode 0666; a stale socket is replaced, a live one is
     * an error) and serve until stop. */
    static std::unique_ptr<LocalServer> start(LocalConfig config, AcceptMessage accept,
                                              std::string *error);
    virtual ~LocalServer() = default;
    virtual void stop() = 0;
};

/* What the client sends besides the message. */
struct LocalRequest {
    bool have_sender = false;
    std::string sender; /* "" or "<>": the null sender */
    std::string sender_name;
    std::vector<std::string> recipients;
};

/* The server's answer. */
struct LocalReply {
    bool ok = false;
    bool temporary = false;
    std::string job_id;
    std::string error;
};

/* local_listing - the queue listing of the server at path into *text. */
int local_listing(const std::string &path, std::string *text, std::string *error);
/* local_submit - hand one message to the server at path. */
int local_submit(const std::string &path, const LocalRequest &request, const std::string &message,
                 LocalReply *reply, std::string *error);

} // namespace tolvane::host::listener

#endif
