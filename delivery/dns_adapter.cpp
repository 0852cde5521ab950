/*
 * dns_adapter.cpp - the module's side of the DNS services library: loads
 * te_addr from the executable's directory once, hands it the module's three
 * message routines, the host's resolver callback and the DNS settings, binds its
 * other entry points one by one, and offers one thin wrapper per entry point.
 *
 * Serves the module's initialisation (dns_load, dns_set_nameservers), the poller
 * (dns_resolver_info) and the delivery threads (dns_set_nameservers, dns_resolve,
 * dns_resolve_host for the relays of routes, dns_describe). The library is never unloaded. Talks to the base library (path
 * builder, bounded formatting), the window-and-runtime layer (library loading,
 * message boxes), the console history (diag/console_history.h), the job buffers
 * (delivery/job_slot.h), the settings (config/settings.h) and the host (g_host).
 *
 * Return contract: dns_load 1 when the library is loaded and initialised, else 0
 * after a message box. Without an entry point a wrapper does nothing:
 * dns_resolve gives 0 with the code 0 (a temporary failure), dns_describe an
 * empty text. The wrappers take no lock; the bindings are made once, at the
 * module's initialisation, before any delivery thread starts.
 */
#include "delivery/dns_adapter.h"

#include <cstdarg>

#include "config/settings.h"
#include "core/host_interface.h"
#include "delivery/job_slot.h"
#include "diag/console_history.h"
#include "platform/te_addr.h"
#include "platform/winrt.h"

#define DNS_LIBRARY_NAME    "te_addr.dll"
#define DNS_CAPTION         "TolvaneE"
#define DNS_HOST_LOG_BUFFER 1024
#define DNS_HOST_LOG_CHARS  128
#define DNS_HOST_LOG_CODE   22700
#define DNS_HOST_LOG_CODE2  25

static void *g_dns_library;
static DnsResolveAddresses g_dns_resolve;
static DnsDecodeResCode g_dns_decode;
static DnsResolvInfo g_dns_info;
static DnsSetNameservers g_dns_set_nameservers;
static DnsResolveHost g_dns_resolve_host;

/* dns_host_log - the library's host-log routine: format within 1024 bytes, hand
 * the first 128 characters to the host's log. */
static int TV_CDECL dns_host_log(const char *format, ...)
{
    char text[DNS_HOST_LOG_BUFFER];
    char cut[DNS_HOST_LOG_CHARS + 1];
    va_list args;
    va_start(args, format);
    bounded_vformat(text, sizeof text, nullptr, format, args);
    va_end(args);
    bounded_copy(cut, sizeof cut, text, DNS_HOST_LOG_CHARS);
    if (g_host != nullptr && g_host->host_log != nullptr)
        g_host->host_log(DNS_HOST_LOG_CODE, DNS_HOST_LOG_CODE2, cut);
    return 1;
}

/* dns_load - load and start the DNS services library and bind its entry points. */
int dns_load()
{
    g_dns_resolve = nullptr;
    g_dns_decode = nullptr;
    g_dns_info = nullptr;
    g_dns_set_nameservers = nullptr;
    g_dns_resolve_host = nullptr;

    char path[TV_PATH_MAX];
    void *library = nullptr;
    if (pth_make_path(path, "exe:", DNS_LIBRARY_NAME))
        library = wr_load_library(path);
    if (library == nullptr) {
        wr_message_box(nullptr, "Failed loading DNS services", DNS_CAPTION, WR_MB_OK);
        return 0;
    }
    g_dns_library = library;

    DnsInitServices init = (DnsInitServices)wr_get_proc_address(library, "_init_dns_services");
    if (init == nullptr) {
        wr_message_box(nullptr, "Failed starting DNS services", DNS_CAPTION, WR_MB_OK);
        return 0;
    }
    init(format_message, progress_printf_routine, dns_host_log,
         g_host != nullptr ? g_host->resolver_callback : nullptr, g_settings.dns_timeout.load(),
         g_settings.dns_retries.load());

    g_dns_decode = (DnsDecodeResCode)wr_get_proc_address(library, "_DecodeResCode");
    g_dns_resolve = (DnsResolveAddresses)wr_get_proc_address(library, "_resolve_addresses");
    g_dns_info = (DnsResolvInfo)wr_get_proc_address(library, "_resolv_info");
    g_dns_set_nameservers = (DnsSetNameservers)wr_get_proc_address(library, "_set_nameservers");
    g_dns_resolve_host = (DnsResolveHost)wr_get_proc_address(library, "_resolve_host");
    return 1;
}

/* dns_resolve - resolve a recipient domain; 0 with code 0 without the library. */
int dns_resolve(ListNode *node, JobHandle job, const char *domain, int32_t *code)
{
    if (g_dns_resolve == nullptr) {
        if (code != nullptr)
            *code = 0;
        return 0;
    }
    return g_dns_resolve(node, job, domain, code);
}

/* dns_resolve_host - the addresses of a relay host; 0 with code 0 without the library. */
int dns_resolve_host(ListNode *node, const char *name, uint32_t *addresses, int32_t max,
                     int32_t *code)
{
    if (g_dns_resolve_host == nullptr) {
        if (code != nullptr)
            *code = 0;
        return 0;
    }
    return g_dns_resolve_host(node, name, addresses, max, code);
}

/* dns_describe - the library's text for a result code, else the emptied buffer. */
const char *dns_describe(int32_t code, char *buffer256)
{
    buffer256[0] = '\0';
    if (g_dns_decode == nullptr)
        return buffer256;
    const char *text = g_dns_decode(code, buffer256);
    return text != nullptr ? text : buffer256;
}

/* dns_set_nameservers - hand the NAMESERVERS text to the library. */
void dns_set_nameservers(const char *list)
{
    if (g_dns_set_nameservers != nullptr)
        g_dns_set_nameservers(list);
}

/* dns_resolver_info - have the library report its name servers. */
void dns_resolver_info()
{
    if (g_dns_info != nullptr)
        g_dns_info();
}
