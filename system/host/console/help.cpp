/*
 * help.cpp - the console's help pages, one per topic the module asks for with
 * host_service(512, topic): topic 120 explains every setting of the
 * configuration sheet and of the access-list entry dialog.
 *
 * Serves live.cpp (/help/TOPIC). Talks to pages.cpp (html_escape).
 */
#include "system/host/console/live.h"
#include "system/host/console/pages.h"

namespace tolvane::host {

namespace {

// Builds one HTML page from two constant tables that pair the name of a setting with its
// explanation. help_page answers an unknown topic with an empty string, which the /help/ route in
// live.cpp turns into a 404. For the known topic it writes the head of the document, has section
// append each table as a definition list, and closes the document. The tables hold plain text, not
// HTML, because section escapes both strings of an entry. The page grows in a string local to the
// call, so this code keeps no state between requests.
struct HelpEntry {
    const char *field;
    const char *text;
};

// Table order is page order, and a new entry needs no other change because help_page derives the
// count from the array. Adjacent literals join without a separator, so each piece of a longer text
// must carry its own space where two words meet.
const HelpEntry kGeneral[] = {
    {"Identify myself as",
     "The name the module gives in EHLO or HELO when it greets a mail server. Leave it empty to "
     "use the machine's name (MYNAME of the [GENERAL] section)."},
    {"Poll the queue every ... seconds",
     "How often the module looks at the queue for mail to send. Values below 5 become 5. The "
     "Poll now button of the status window looks at once."},
    {"TCP/IP connection timeout",
     "How long, in seconds, the module waits for a mail server to connect or to answer before it "
     "gives that server up and tries the next one, or retries later."},
    {"Maximum simultaneous delivery threads",
     "How many messages are delivered at the same time, each on its own connection. At least 1; "
     "a change counts for the next delivery that starts."},
    {"Name servers",
     "The addresses of the DNS servers that find each domain's mail servers, separated by commas "
     "(an address may have a port: 192.0.2.53:5300). Empty: the machine's own resolvers. A change "
     "counts for the next delivery."},
    {"DNS Timeout, DNS retries",
     "How long one DNS question may take, in seconds, and how often it is asked again. They take "
     "effect when the host starts next."},
    {"General log file",
     "The file the module writes its log to; a relative name lies in the base directory, and "
     "date fields (%Y, %m, %d) are filled in. Empty: no log."},
    {"Verbose logging", "Writes the course of every delivery to the general log, not only warnings "
                        "and errors."},
    {"Session log directory, Enable session logging",
     "When enabled, every connection to a mail server writes what was sent and received to a file "
     "of its own in this directory."},
    {"Honour requests for transcript generation",
     "A sender may ask for a transcript of the delivery with an X-TRANSCRIPT-TO header; when this "
     "is checked the module mails that transcript to the address given."},
};

// The order matters to the wording: the first three entries are the policies, and later ones refer
// to them as "the policy above" or "switched off above", while the second speaks of "the list
// below". Moving an entry means checking these references.
const HelpEntry kSsl[] = {
    {"Do not use SSL connections",
     "Mail is sent without encryption, even where a server offers STARTTLS."},
    {"Use SSL only for sites with entries in the list below that permit it",
     "STARTTLS is used with the sites the list names (every entry saved from this page permits "
     "it), and nowhere else."},
    {"Use SSL whenever it is available",
     "STARTTLS is used with every server that offers it, unless the list says Never for the "
     "site. A server on which STARTTLS fails is not contacted again for ten minutes."},
    {"The list of sites",
     "Each entry names a mail domain or a server address; a pattern with *, ? or [ ] matches "
     "many (*.example.org). The first entry that matches decides, so put specific entries above "
     "wider patterns. Add new entry, Change entry (or a double click) and Remove entry edit the "
     "list; nothing is saved before OK."},
    {"Never allow connections to this site",
     "Mail to the domain, or through the server, is not sent: the recipients fail at once."},
    {"SSL for the site",
     "Use SSL if it is enabled: the policy above decides. Never use SSL: no encryption with this "
     "site even when offered. Always use SSL: unless SSL is switched off above, a connection to "
     "the site without STARTTLS is given up and the message bounces."},
};

// Appends to out, so successive calls build up one page. The count is passed separately because
// the array arrives as a bare pointer; with a count of 0 the result is a heading over an empty
// list.
void section(std::string &out, const char *title, const HelpEntry *entries, size_t count)
{
    out += "<h2>" + html_escape(title) + "</h2><dl>\n";
    for (size_t i = 0; i < count; i++)
        out += "<dt>" + html_escape(entries[i].field) + "</dt><dd>" + html_escape(entries[i].text) +
               "</dd>\n";
    out += "</dl>\n";
}

} // namespace

std::string help_page(const std::string &topic)
{
    // The comparison is on the exact text, not on a number, so "0120" or "120/" is as unknown as
    // "7". The caller relies on the empty string to tell an unknown topic from a page.
    if (topic != "120")
        return "";
    std::string out = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Help: the "
                      "configuration of TolvaneE</title><style>body{font:14px system-ui,"
                      "sans-serif;margin:1em 2em;max-width:50em}dt{font-weight:bold;margin-top:"
                      ".6em}</style></head><body>\n<nav><a href=\"/\">Status</a></nav>\n"
                      "<h1>The configuration of TolvaneE</h1>\n<p>Open it with Configure on the "
                      "status page. OK writes what the pages show and saves the settings to "
                      "TOLVANE.INI; Cancel changes nothing (the settings are saved as they "
                      "stand).</p>\n";
    // Dividing the size of the array by the size of one entry gives the number of entries: with
    // 8-byte pointers an entry takes 16 bytes, so the ten entries here give 160 / 16 = 10.
    section(out, "General", kGeneral, sizeof kGeneral / sizeof kGeneral[0]);
    section(out, "SSL and access control", kSsl, sizeof kSsl / sizeof kSsl[0]);
    out += "</body></html>\n";
    return out;
}

} // namespace tolvane::host
