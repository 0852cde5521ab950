/*
 * relay_names.cpp - a relay's name resolved for `tolvane check` exactly as
 * the module resolves it: the DNS library's _resolve_host (A records only),
 * started once with the module's DNS settings from TOLVANE.INI.
 *
 * Serves check_command.cpp. Talks to the base library (the "exe:" path), the
 * runtime layer (library loading) and config_file (the INI's entries).
 */
#include "system/host/cli/relay_names.h"

#include <strings.h>

#include <cstdlib>

#include "platform/baselib.h"
#include "platform/te_addr.h"
#include "platform/winrt.h"
#include "system/host/cli/config_file.h"
#include "system/host/util/files.h"

namespace tolvane::host::cli {

namespace {

/* The DNS library's entry points this file uses, bound once. */
struct DnsLibrary {
    DnsResolveHost resolve = nullptr;
    DnsDecodeResCode decode = nullptr;
    std::string problem; /* why it could not be used */
};

/* quiet - the library's console routine: `tolvane check` names problems itself. */
int TV_CDECL quiet(const char *, ...)
{
    return 1;
}

/* dns_library - the DNS library set up with base's [TolvaneE] DNS settings. */
const DnsLibrary &dns_library(const std::string &base)
{
    static DnsLibrary library;
    static bool loaded = false;
    if (loaded)
        return library;
    loaded = true;
    char path[TV_PATH_MAX];
    void *handle = pth_make_path(path, "exe:", "te_addr.dll") ? wr_load_library(path) : nullptr;
    auto init =
        handle ? (DnsInitServices)wr_get_proc_address(handle, "_init_dns_services") : nullptr;
    auto servers =
        handle ? (DnsSetNameservers)wr_get_proc_address(handle, "_set_nameservers") : nullptr;
    library.resolve =
        handle ? (DnsResolveHost)wr_get_proc_address(handle, "_resolve_host") : nullptr;
    library.decode =
        handle ? (DnsDecodeResCode)wr_get_proc_address(handle, "_DecodeResCode") : nullptr;
    if (!init || !servers || !library.resolve) {
        library.resolve = nullptr;
        library.problem = "the DNS library te_addr.so beside tolvane cannot be loaded";
        return library;
    }
    std::string text;
    read_file(base + "/TOLVANE.INI", &text);
    std::string nameservers;
    int timeout = 20, retries = 4;
    for (const IniEntry &e : ini_entries(text)) {
        if (strcasecmp(e.section.c_str(), "TolvaneE") != 0)
            continue;
        if (strcasecmp(e.key.c_str(), "NAMESERVERS") == 0)
            nameservers = e.value;
        else if (strcasecmp(e.key.c_str(), "DNS_TIMEOUT") == 0)
            timeout = std::atoi(e.value.c_str());
        else if (strcasecmp(e.key.c_str(), "DNS_RETRIES") == 0)
            retries = std::atoi(e.value.c_str());
    }
    init(quiet, nullptr, quiet, nullptr, timeout, retries);
    servers(nameservers.c_str());
    return library;
}

} // namespace

std::string relay_name_problem(const std::string &base, const std::string &host)
{
    const DnsLibrary &library = dns_library(base);
    if (!library.resolve)
        return library.problem;
    uint32_t addresses[4];
    int32_t code = 0;
    if (library.resolve(nullptr, host.c_str(), addresses, 4, &code) > 0)
        return "";
    char text[256] = "";
    if (library.decode)
        library.decode(code, text);
    return std::string(text[0] ? text : "no address") + ", code " + std::to_string(code);
}

} // namespace tolvane::host::cli
