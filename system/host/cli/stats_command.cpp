/*
 * stats_command.cpp - `tolvane stats [--json] [--cluster]`: the counters from
 * the running host (which flushes what it holds first) or, without one, from
 * the store; with --cluster those of every host sharing the queue and their
 * sums, from the store.
 *
 * Serves the command table. Exit status 0, 1 the store cannot be opened.
 */
#include "system/host/cli/stats_command.h"
#include "system/host/cli/exit_status.h"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "system/host/control/client.h"
#include "system/host/services/statistics.h"
#include "system/host/store/queue_store.h"

namespace tolvane::host::cli {

/* stats_command - from the running host, else from the store; every host's
 * from the store with --cluster. */
int stats_command(CommandLine &line)
{
    bool json = false, cluster = false;
    ArgumentReader args(line.args());
    while (!args.done()) {
        if (args.flag("--json"))
            json = true;
        else if (args.flag("--cluster"))
            cluster = true;
        else
            return unknown_option(args.peek(), "stats");
    }
    int status = line.resolve_base(false);
    if (status != 0)
        return status;
    std::string error, text;
    if (cluster) {
        /* the running hosts flush their counts into the store every second */
        if (!open_queue_store(line.base(), &error)) {
            fprintf(stderr, "tolvane stats: %s\n", error.c_str());
            return EXIT_TEMPFAIL;
        }
        fputs((json ? stats_cluster_json() : stats_cluster_text()).c_str(), stdout);
        close_queue_store();
        return 0;
    }
    if (control_request(line.base(), nlohmann::json({{"cmd", "stats"}}).dump(), &text, &error)) {
        nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
        if (reply.is_object() && reply.value("ok", false)) {
            fputs(reply.value(json ? "json" : "text", std::string()).c_str(), stdout);
            return 0;
        }
    }
    /* no running host: what the store holds */
    if (!open_queue_store(line.base(), &error)) {
        fprintf(stderr, "tolvane stats: %s\n", error.c_str());
        return EXIT_TEMPFAIL;
    }
    fputs((json ? stats_json() : stats_text()).c_str(), stdout);
    close_queue_store();
    return 0;
}

} // namespace tolvane::host::cli
