/*
 * state_commands.cpp - poll, pause, resume, online and offline: one state
 * request (_tpmi_state through the running host) with the bit of the command,
 * and the module's state after it for people.
 *
 * Serves the command table. Exit status 0, 1 no running host, 2 bad usage.
 */
#include "system/host/cli/state_commands.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "system/host/cli/command_table.h"
#include "system/host/cli/host_request.h"

namespace tolvane::host::cli {

/* The state bit each command sets. */
static const struct {
    const char *name;
    uint32_t flag;
} STATE_FLAGS[] = {
    {"poll", 0x400}, {"pause", 0x40}, {"resume", 0x80}, {"online", 0x1}, {"offline", 0x2}};

/* state_text - the module's state bits for people. */
static std::string state_text(uint32_t s)
{
    std::string t = (s & 0x1) ? "online" : "offline";
    t += (s & 0x40) ? ", paused" : ", not paused";
    if (s & 0x10000)
        t += ", no network instance";
    return t;
}

/* state_command - the request and the state after it. */
int state_command(CommandLine &line)
{
    const char *name = line.command().name;
    if (!line.args().empty())
        return unknown_option(line.args()[0], name);
    uint32_t flags = 0;
    for (const auto &s : STATE_FLAGS)
        if (strcmp(s.name, name) == 0)
            flags = s.flag;
    int status = line.resolve_base(false);
    if (status != 0)
        return status;
    nlohmann::json reply;
    int failed = 0;
    if (!host_request(line.base(), {{"cmd", "state"}, {"set", 1}, {"flags", flags}}, &reply,
                      &failed))
        return failed;
    uint32_t after = reply.value("after", 0u);
    printf("%s%s\n", strcmp(name, "poll") == 0 ? "poll forced; " : "", state_text(after).c_str());
    return 0;
}

} // namespace tolvane::host::cli
