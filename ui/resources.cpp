/*
 * resources.cpp - the module's string table and dialog templates: captions,
 * status texts, names, the formats of the settings writer, the start-up notice,
 * page titles and statistics labels, and the templates MC1 (status window),
 * CONFIG1 and CONFIG2 (property pages) and ACLE (access-list entry).
 *
 * The address of g_module_resources is the module's instance handle; every
 * string is read through wr_load_string on it (load_module_string).
 */
#include "ui/resources.h"

#include <array>
#include <iterator>

#include "config/settings_formats.h"

static constexpr StringResource kNameStrings[] = {
    {STR_CAPTION, "Tolvane SMTP Client (end-to-end version)"},
    {STR_ACTIVE, "*Active*"},
    {STR_SHORT_NAME, "TolvaneE"},
    {STR_LONG_NAME, "TolvaneE SMTP Client"},
};

static constexpr StringResource kLaterStrings[] = {
    /* Start-up notice, written after the banner. */
    {500, "End-to-end delivery: each recipient domain's mail exchangers are looked up\n"},
    {501, "and the message is handed to them by SMTP, with STARTTLS as site policy says.\n"},

    {STR_PAGE_GENERAL, "General"},
    {STR_PAGE_ACL, "SSL and access control"},

    /* Statistics labels */
    {4000, "Total remote jobs processed"},
    {4001, "Errors connecting to primary host"},
    {4002, "Errors connecting to secondary host"},
    {4003, "DNS permanent name resolution errors"},
    {4004, "RCPT errors, 500-series"},
    {4005, "MAIL errors"},
    {4006, "DATA errors"},
    {4007, "ESMTP connections"},
    {4008, "Total RCPT (recipients) sent"},
    {4009, "RCPT errors, 42x-series"},
    {4010, "RCPT errors, 4xx-series"},
    {4011, "TCP/IP communication errors"},
    {4012, "DNS transient name resolution errors"},
    {4013, "Internal consistency errors trapped"},
    {4014, "Mail to forbidden sites suppressed"},
    {4015, "SSL unavailable when required failures"},
    {4016, "SSL suppressed because of ACL"},
    {4017, "SSL negotiation failures"},
    {4018, "SSL connections successful"},
};

// string_table - the names, the settings writer's formats
// (config/settings_formats.h) and the later strings, in this order.
static constexpr std::array<StringResource, std::size(kNameStrings) + kSettingsFormatCount +
                                                std::size(kLaterStrings)>
string_table()
{
    std::array<StringResource,
               std::size(kNameStrings) + kSettingsFormatCount + std::size(kLaterStrings)>
        table{};
    std::size_t n = 0;
    for (const StringResource &s : kNameStrings)
        table[n++] = s;
    for (const SettingsFormatRow &row : kSettingsFormats)
        table[n++] = StringResource{row.id, row.text};
    for (const StringResource &s : kLaterStrings)
        table[n++] = s;
    return table;
}
static constexpr auto module_strings = string_table();

#define LABEL 65535

static const DialogItemTemplate mc1_items[] = {
    {500, WR_ITEM_GROUPBOX, " Current connections and status "},
    {101, WR_ITEM_STATIC, "Current status:"},
    {102, WR_ITEM_STATIC, "Ready"},
    {202, WR_ITEM_CHECKBOX, "Pause"},
    {201, WR_ITEM_BUTTON, "Poll now"},
    {88, WR_ITEM_PLACEHOLDER, ""},
    {LABEL, WR_ITEM_STATIC, " Connection history:"},
    {87, WR_ITEM_PLACEHOLDER, ""},
};

static const DialogItemTemplate config1_items[] = {
    {LABEL, WR_ITEM_GROUPBOX, " General "},
    {LABEL, WR_ITEM_STATIC, "Identify myself as:"},
    {114, WR_ITEM_EDIT, ""},
    {LABEL, WR_ITEM_STATIC, "Poll the queue every "},
    {101, WR_ITEM_EDIT, ""},
    {LABEL, WR_ITEM_STATIC, "seconds for outgoing mail"},
    {LABEL, WR_ITEM_STATIC, "TCP/IP connection timeout setting (secs):"},
    {103, WR_ITEM_EDIT, ""},
    {LABEL, WR_ITEM_STATIC, "Maximum simultaneous delivery threads:"},
    {116, WR_ITEM_EDIT, ""},
    {LABEL, WR_ITEM_GROUPBOX, " Address discovery and DNS access "},
    {LABEL, WR_ITEM_STATIC, "Name servers:"},
    {102, WR_ITEM_EDIT, ""},
    {LABEL, WR_ITEM_STATIC,
     "Enter name server IP addresses separated by commas. If you leave this field blank, "
     "TolvaneE will use the name servers defined in the Windows Networking control panel."},
    {LABEL, WR_ITEM_STATIC, "DNS Timeout (secs):"},
    {112, WR_ITEM_EDIT, ""},
    {LABEL, WR_ITEM_STATIC, "DNS retries:"},
    {113, WR_ITEM_EDIT, ""},
    {LABEL, WR_ITEM_GROUPBOX, " Logging "},
    {LABEL, WR_ITEM_STATIC, "General log file:"},
    {110, WR_ITEM_EDIT, ""},
    {111, WR_ITEM_CHECKBOX, "Verbose logging"},
    {LABEL, WR_ITEM_STATIC, "Session log directory:"},
    {108, WR_ITEM_EDIT, ""},
    {109, WR_ITEM_CHECKBOX, "Enable session logging"},
    {115, WR_ITEM_CHECKBOX, "Honour requests for transcript generation"},
};

static const DialogItemTemplate config2_items[] = {
    {115, WR_ITEM_RADIO, "Do not use SSL connections even when they are available"},
    {116, WR_ITEM_RADIO, "Use SSL only for sites with entries in the list below that permit it"},
    {117, WR_ITEM_RADIO, "Use SSL whenever it is available (see help before enabling this)"},
    {87, WR_ITEM_PLACEHOLDER, "IP Address / Domain,200,17;Forbid,50,21;SSL,50,21"},
    {120, WR_ITEM_BUTTON, "Add new entry"},
    {121, WR_ITEM_BUTTON, "Change entry"},
    {122, WR_ITEM_BUTTON, "Remove entry"},
};

static const DialogItemTemplate acle_items[] = {
    {101, WR_ITEM_EDIT, "<Enter mail domain name or server IP address here>"},
    {102, WR_ITEM_EDIT, ""},
    {103, WR_ITEM_CHECKBOX, "Never allow connections to this site - bounce the message instead"},
    {130, WR_ITEM_RADIO, "Use SSL if it is enabled in TolvaneE and the site supports it"},
    {131, WR_ITEM_RADIO, "Never use SSL for this site, even if it offers it"},
    {132, WR_ITEM_RADIO,
     "Always use SSL for this site, bouncing the message if it is not available"},
    {1, WR_ITEM_BUTTON, "OK"},
    {25, WR_ITEM_BUTTON, "Help"},
    {2, WR_ITEM_BUTTON, "Cancel"},
};

#define COUNT(a) static_cast<int32_t>(sizeof(a) / sizeof((a)[0]))

static const DialogTemplate module_dialogs[] = {
    {"MC1", "", mc1_items, COUNT(mc1_items), "tdlg_tce"},
    {"CONFIG1", "TolvaneE End-to-end SMTP Client Configuration", config1_items,
     COUNT(config1_items)},
    {"CONFIG2", "", config2_items, COUNT(config2_items)},
    {"ACLE", "Edit connection controls for a site", acle_items, COUNT(acle_items)},
};

const ModuleResources g_module_resources = {module_strings.data(),
                                            static_cast<int32_t>(module_strings.size()),
                                            module_dialogs, COUNT(module_dialogs)};

/* load_module_string - one of the module's own strings (0 when there is none). */
int load_module_string(int id, char *buffer, int size)
{
    return wr_load_string(&g_module_resources, id, buffer, size);
}
