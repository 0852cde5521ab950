/*
 * te_addr_query.cpp - runs a batch of DNS queries on a c-ares channel of its own
 * and waits for them with poll(), so that any number of delivery threads can
 * resolve at once without sharing resolver state.
 *
 * Serves te_addr_resolve.cpp (lookups) and te_addr_config.cpp (the system's
 * name servers for _resolv_info). A channel is made per batch from a settings
 * snapshot: the configured name servers (or the system's resolvers), the
 * time-out of one try and the number of tries. Every wait is bounded: the whole
 * batch ends after at most timeout x tries x servers, and what is still open then
 * is cancelled.
 *
 * The resolver's own handling of a SERVFAIL or REFUSED answer loses the answer's
 * code, so replies are taken as they come (ARES_FLAG_NOCHECKRESP) and a query that
 * one name server refused or failed is asked again of the next ones in the list.
 *
 * A caller that could not read a reply may ask again over TCP only
 * (TaTransport::tcp), which no middle box truncates or mangles as it may UDP.
 *
 * ta_run_queries gives 1 when the channel was set up, 0 when it could not be.
 */
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <cstring>

#include "system/te_addr/te_addr_internal.h"

/* Extra time on top of the resolver's own tries before a batch is cut short. */
#define TA_DEADLINE_SLACK_MS 500

/* on_reply - c-ares callback: keep the status and a copy of the reply. */
static void on_reply(void *argument, int status, int timeouts, unsigned char *reply, int length)
{
    TaQuery *query = static_cast<TaQuery *>(argument);
    query->status = status;
    if (reply != nullptr && length > 0)
        query->reply.assign(reply, reply + length);
}

/* make_channel - a channel with the snapshot's time-out and tries, and the given
 * servers (none: the system's resolvers). */
static int make_channel(const TaConfig &config, const std::vector<TaNameServer> &servers,
                        TaTransport transport, ares_channel *channel)
{
    struct ares_options options;
    memset(&options, 0, sizeof options);
    options.timeout = config.timeout_ms;
    options.tries = config.tries;
    options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOCHECKRESP;
    if (transport == TaTransport::tcp)
        options.flags |= ARES_FLAG_USEVC;
    int status =
        ares_init_options(channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS);
    if (status != ARES_SUCCESS)
        return status;
    if (servers.empty())
        return ARES_SUCCESS;

    struct ares_addr_port_node nodes[TA_MAX_NAMESERVERS];
    size_t count = servers.size() < TA_MAX_NAMESERVERS ? servers.size() : TA_MAX_NAMESERVERS;
    memset(nodes, 0, sizeof nodes);
    for (size_t i = 0; i < count; i++) {
        const TaNameServer &server = servers[i];
        nodes[i].next = i + 1 < count ? &nodes[i + 1] : nullptr;
        nodes[i].family = server.family;
        if (server.family == AF_INET)
            memcpy(&nodes[i].addr.addr4, server.address, 4);
        else
            memcpy(&nodes[i].addr.addr6, server.address, 16);
        nodes[i].udp_port = server.port;
        nodes[i].tcp_port = server.port;
    }
    status = ares_set_servers_ports(*channel, nodes);
    if (status != ARES_SUCCESS)
        ares_destroy(*channel);
    return status;
}

/* server_count - how many name servers the channel uses (at least 1). */
static int server_count(ares_channel channel)
{
    struct ares_addr_port_node *list = nullptr;
    int count = 0;
    if (ares_get_servers_ports(channel, &list) == ARES_SUCCESS)
        for (struct ares_addr_port_node *node = list; node; node = node->next)
            count++;
    if (list)
        ares_free_data(list);
    return count > 0 ? count : 1;
}

/* pending - queries not answered yet. */
static int pending(const std::vector<TaQuery *> &queries)
{
    int open = 0;
    for (const TaQuery *query : queries)
        if (query->status < 0)
            open++;
    return open;
}

/* wait_for_replies - drive the channel until every query ended or the deadline. */
static void wait_for_replies(ares_channel channel, const std::vector<TaQuery *> &queries,
                             std::chrono::steady_clock::time_point deadline)
{
    while (pending(queries) > 0) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ares_cancel(channel); /* open queries end with ARES_ECANCELLED */
            return;
        }
        long left_ms =
            (long)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();

        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        struct pollfd fds[ARES_GETSOCK_MAXNUM];
        int nfds = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i))
                events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i))
                events |= POLLOUT;
            if (events == 0)
                continue;
            fds[nfds].fd = sockets[i];
            fds[nfds].events = events;
            fds[nfds].revents = 0;
            nfds++;
        }

        struct timeval most, next;
        most.tv_sec = left_ms / 1000;
        most.tv_usec = (left_ms % 1000) * 1000;
        struct timeval *wait = ares_timeout(channel, &most, &next);
        int wait_ms = (int)(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);

        int ready = poll(fds, (nfds_t)nfds, wait_ms);
        if (ready <= 0) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD); /* time-outs */
            continue;
        }
        for (int i = 0; i < nfds; i++) {
            if (fds[i].revents == 0)
                continue;
            ares_socket_t readable =
                (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
            ares_socket_t writable = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
            ares_process_fd(channel, readable, writable);
        }
    }
}

/* run_batch - ask the given servers every query of the batch on one channel. */
static int run_batch(const TaConfig &config, const std::vector<TaNameServer> &servers,
                     TaTransport transport, const std::vector<TaQuery *> &batch)
{
    ares_channel channel;
    int status = make_channel(config, servers, transport, &channel);
    if (status != ARES_SUCCESS) {
        for (TaQuery *query : batch)
            query->status = status;
        return 0;
    }
    long budget_ms =
        (long)config.timeout_ms * config.tries * server_count(channel) + TA_DEADLINE_SLACK_MS;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
    for (TaQuery *query : batch) {
        query->status = -1;
        query->reply.clear();
        ares_query(channel, query->name.c_str(), TA_CLASS_IN, query->type, on_reply, query);
    }
    wait_for_replies(channel, batch, deadline);
    ares_destroy(channel); /* anything still open ends with ARES_EDESTRUCTION */
    for (TaQuery *query : batch)
        if (query->status < 0)
            query->status = ARES_ECANCELLED;
    return 1;
}

/* ta_run_queries - send every query and wait for all of them; a query that a
 * server failed or refused goes on to the servers after it. */
int ta_run_queries(const TaConfig &config, std::vector<TaQuery> &queries, TaTransport transport)
{
    if (!ta_library_ready()) {
        for (TaQuery &query : queries)
            query.status = ARES_ENOTINITIALIZED;
        return 0;
    }
    std::vector<TaNameServer> servers = config.servers;
    if (servers.empty())
        ta_system_servers(servers); /* empty again: c-ares decides */
    std::vector<TaQuery *> batch;
    for (TaQuery &query : queries)
        batch.push_back(&query);

    for (size_t first = 0;; first++) {
        std::vector<TaNameServer> rest;
        if (first < servers.size())
            rest.assign(servers.begin() + (long)first, servers.end());
        if (!run_batch(config, rest, transport, batch))
            return 0;
        std::vector<TaQuery *> again;
        for (TaQuery *query : batch)
            if (query->status == ARES_ESERVFAIL || query->status == ARES_EREFUSED)
                again.push_back(query);
        if (again.empty() || first + 1 >= servers.size())
            return 1;
        batch.swap(again);
    }
}

/* ta_system_servers - the system's resolvers as c-ares reads them; 1 on success. */
int ta_system_servers(std::vector<TaNameServer> &out)
{
    ares_channel channel;
    out.clear();
    if (!ta_library_ready() || ares_init(&channel) != ARES_SUCCESS)
        return 0;
    struct ares_addr_port_node *list = nullptr;
    if (ares_get_servers_ports(channel, &list) == ARES_SUCCESS) {
        for (struct ares_addr_port_node *node = list; node; node = node->next) {
            TaNameServer server;
            memset(&server, 0, sizeof server);
            server.family = node->family;
            if (node->family == AF_INET)
                memcpy(server.address, &node->addr.addr4, 4);
            else
                memcpy(server.address, &node->addr.addr6, 16);
            server.port = node->udp_port > 0 ? node->udp_port : 53;
            out.push_back(server);
        }
    }
    if (list)
        ares_free_data(list);
    ares_destroy(channel);
    return 1;
}
