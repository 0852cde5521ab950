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

// These ids follow the enum in resources.h, so entry and constant must change together. The short
// name is also spelled out inside the dialog templates below, in captions and item texts, so
// editing it here alone leaves those texts unchanged.
static constexpr StringResource kNameStrings[] = {
    {STR_CAPTION, "Tolvane SMTP Client (end-to-end version)"},
    {STR_ACTIVE, "*Active*"},
    {STR_SHORT_NAME, "TolvaneE"},
    {STR_LONG_NAME, "TolvaneE SMTP Client"},
};

// Notice texts carry their own newlines and read as one sentence across 500 and 501; this table
// fills just those two of the range 500 to 509. Statistics labels run without a gap from
// STR_STAT_LABEL_FIRST, so label n has id 4000 + n: label 7 is 4007, "ESMTP connections".
// Inserting a label in the middle would shift the meaning of the ids after it.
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
    // The size is the sum of the three sources, 4 names + kSettingsFormatCount + 23 later strings,
    // so a row added to either local table enlarges it by itself. The empty braces matter: before
    // C++20 a constexpr function may not hold an uninitialised variable.
    std::array<StringResource,
               std::size(kNameStrings) + kSettingsFormatCount + std::size(kLaterStrings)>
        table{};
    // One index runs through all three loops, so each source starts where the previous one
    // stopped: the first settings format lands at index 4. Running past the end would be rejected
    // by the compiler, because the table is evaluated as a constant.
    std::size_t n = 0;
    for (const StringResource &s : kNameStrings)
        table[n++] = s;
    // The settings rows have a type of their own, so each is rebuilt as a StringResource from its
    // id and text. The formats are thus kept in one place, kSettingsFormats, and not repeated
    // here.
    for (const SettingsFormatRow &row : kSettingsFormats)
        table[n++] = StringResource{row.id, row.text};
    for (const StringResource &s : kLaterStrings)
        table[n++] = s;
    return table;
}
// Built at compile time with static storage, so the pointer handed to g_module_resources stays
// valid for the whole run and does not depend on the order of start-up initialisation.
static constexpr auto module_strings = string_table();

// Shared id, the largest 16-bit value, for items that need no identity of their own. Several items
// in one template carry it, so it cannot pick out a particular one.
#define LABEL 65535

/* Geometry in dialog units: x, y, width, height. */
static const DialogItemTemplate mc1_items[] = {
    {500, WR_ITEM_GROUPBOX, " Current connections and status ", 4, 2, 335, 110},
    {101, WR_ITEM_STATIC, "Current status:", 10, 14, 55, 9},
    {102, WR_ITEM_STATIC, "Ready", 66, 14, 179, 9},
    {202, WR_ITEM_CHECKBOX, "Pause", 296, 13, 38, 11},
    {201, WR_ITEM_BUTTON, "Poll now", 248, 11, 44, 14},
    {88, WR_ITEM_PLACEHOLDER, "", 10, 30, 323, 76},
    {LABEL, WR_ITEM_STATIC, " Connection history:", 4, 116, 100, 9},
    {87, WR_ITEM_PLACEHOLDER, "", 4, 127, 335, 125},
};

// Item ids are unique only within a template: 115 is a check box here and a radio button in
// CONFIG2, so an id means something only together with its window. Some labels form a sentence
// around an edit: the polling text ends at 12 + 76 = 88, the edit spans 90 to 120 and the rest
// starts at 124, so a longer text needs its neighbours moved.
static const DialogItemTemplate config1_items[] = {
    {LABEL, WR_ITEM_GROUPBOX, " General ", 6, 4, 235, 88},
    {LABEL, WR_ITEM_STATIC, "Identify myself as:", 12, 16, 80, 9},
    {114, WR_ITEM_EDIT, "", 96, 14, 138, 12},
    {LABEL, WR_ITEM_STATIC, "Poll the queue every ", 12, 32, 76, 9},
    {101, WR_ITEM_EDIT, "", 90, 30, 30, 12},
    {LABEL, WR_ITEM_STATIC, "seconds for outgoing mail", 124, 32, 110, 9},
    {LABEL, WR_ITEM_STATIC, "TCP/IP connection timeout setting (secs):", 12, 48, 154, 9},
    {103, WR_ITEM_EDIT, "", 170, 46, 40, 12},
    {LABEL, WR_ITEM_STATIC, "Maximum simultaneous delivery threads:", 12, 64, 154, 9},
    {116, WR_ITEM_EDIT, "", 170, 62, 40, 12},
    {LABEL, WR_ITEM_GROUPBOX, " Address discovery and DNS access ", 6, 96, 235, 92},
    {LABEL, WR_ITEM_STATIC, "Name servers:", 12, 108, 60, 9},
    {102, WR_ITEM_EDIT, "", 74, 106, 160, 12},
    {LABEL, WR_ITEM_STATIC,
     "Enter name server IP addresses separated by commas. If you leave this field blank, "
     "TolvaneE will use the name servers defined in the Windows Networking control panel.",
     12, 122, 222, 27},
    {LABEL, WR_ITEM_STATIC, "DNS Timeout (secs):", 12, 154, 80, 9},
    {112, WR_ITEM_EDIT, "", 96, 152, 30, 12},
    {LABEL, WR_ITEM_STATIC, "DNS retries:", 12, 170, 80, 9},
    {113, WR_ITEM_EDIT, "", 96, 168, 30, 12},
    {LABEL, WR_ITEM_GROUPBOX, " Logging ", 6, 192, 235, 90},
    {LABEL, WR_ITEM_STATIC, "General log file:", 12, 204, 70, 9},
    {110, WR_ITEM_EDIT, "", 84, 202, 150, 12},
    {111, WR_ITEM_CHECKBOX, "Verbose logging", 84, 218, 120, 10},
    {LABEL, WR_ITEM_STATIC, "Session log directory:", 12, 234, 70, 9},
    {108, WR_ITEM_EDIT, "", 84, 232, 150, 12},
    {109, WR_ITEM_CHECKBOX, "Enable session logging", 84, 248, 120, 10},
    {115, WR_ITEM_CHECKBOX, "Honour requests for transcript generation", 12, 264, 200, 10},
};

// Radio buttons 115 to 117 are alternative SSL policies, and the middle one relies on the list
// below them. The placeholder's text is not a caption but a list description: semicolon-separated
// groups, each a column title followed by two numbers.
static const DialogItemTemplate config2_items[] = {
    {115, WR_ITEM_RADIO, "Do not use SSL connections even when they are available", 10, 10, 230,
     10},
    {116, WR_ITEM_RADIO, "Use SSL only for sites with entries in the list below that permit it", 10,
     24, 230, 10},
    {117, WR_ITEM_RADIO, "Use SSL whenever it is available (see help before enabling this)", 10, 38,
     230, 10},
    {87, WR_ITEM_PLACEHOLDER, "IP Address / Domain,200,17;Forbid,50,21;SSL,50,21", 10, 56, 227,
     190},
    {120, WR_ITEM_BUTTON, "Add new entry", 10, 252, 70, 14},
    {121, WR_ITEM_BUTTON, "Change entry", 88, 252, 70, 14},
    {122, WR_ITEM_BUTTON, "Remove entry", 166, 252, 70, 14},
};

// Ids 1 and 2 are the standard Windows OK and Cancel ids. Check box 103 is separate from the three
// SSL radio buttons, 130 to 132, so a site can be forbidden whichever of them is selected.
static const DialogItemTemplate acle_items[] = {
    {LABEL, WR_ITEM_STATIC, "Mail domain or server address:", 10, 8, 240, 9},
    {101, WR_ITEM_EDIT, "<Enter mail domain name or server IP address here>", 10, 18, 240, 12},
    {LABEL, WR_ITEM_STATIC, "Comment:", 10, 34, 240, 9},
    {102, WR_ITEM_EDIT, "", 10, 44, 240, 12},
    {103, WR_ITEM_CHECKBOX, "Never allow connections to this site - bounce the message instead", 10,
     62, 240, 10},
    {130, WR_ITEM_RADIO, "Use SSL if it is enabled in TolvaneE and the site supports it", 10, 80,
     240, 10},
    {131, WR_ITEM_RADIO, "Never use SSL for this site, even if it offers it", 10, 94, 240, 10},
    {132, WR_ITEM_RADIO,
     "Always use SSL for this site, bouncing the message if it is not available", 10, 108, 240, 10},
    {1, WR_ITEM_BUTTON, "OK", 90, 128, 50, 14},
    {25, WR_ITEM_BUTTON, "Help", 145, 128, 50, 14},
    {2, WR_ITEM_BUTTON, "Cancel", 200, 128, 50, 14},
};

// Works on a true array only; given a pointer it would compile and yield a wrong count. For
// mc1_items it gives 8.
#define COUNT(a) static_cast<int32_t>(sizeof(a) / sizeof((a)[0]))

// The class name of MC1 must stay equal to STATUS_WINDOW_CLASS in status_window.h, while the other
// templates name no class. Sizes follow the items: MC1's history list ends at 127 + 125 = 252,
// leaving 4 units below it in a height of 256. Both property pages have the same size, 247 by 287.
static const DialogTemplate module_dialogs[] = {
    {"MC1", "", mc1_items, COUNT(mc1_items), "tdlg_tce", 343, 256},
    {"CONFIG1", "TolvaneE End-to-end SMTP Client Configuration", config1_items,
     COUNT(config1_items), nullptr, 247, 287},
    {"CONFIG2", "", config2_items, COUNT(config2_items), nullptr, 247, 287},
    {"ACLE", "Edit connection controls for a site", acle_items, COUNT(acle_items), nullptr, 260,
     150},
};

// The extern declaration in resources.h is what gives this const object external linkage; without
// it, it would be private to this source file. It holds pointers to the static tables and their
// counts, and copies nothing.
const ModuleResources g_module_resources = {module_strings.data(),
                                            static_cast<int32_t>(module_strings.size()),
                                            module_dialogs, COUNT(module_dialogs)};

/* load_module_string - one of the module's own strings (0 when there is none). */
int load_module_string(int id, char *buffer, int size)
{
    // The buffer and its size are passed on unchecked, and the result is returned as it comes, so
    // a caller should test for 0 before relying on the text.
    return wr_load_string(&g_module_resources, id, buffer, size);
}
