/*
 * mail_log_summary.cpp - per domain per day counts of the mail log's outcome
 * lines (mail_log_summary.h). The day is the line's own: "YYYY-MM-DD" at the
 * start of a host log line, "Mmm dd" at the start of a syslog line; a line
 * without either counts under "-".
 *
 * Serves the log command.
 */
#include "system/host/services/mail_log_summary.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "system/host/services/mail_log.h"
#include "system/host/util/text.h"

namespace tolvane::host {

namespace {

/* day_of - the day a line was written. */
std::string day_of(const std::string &line, int year)
{
    if (line.size() >= 10 && isdigit((unsigned char)line[0]) && line[4] == '-' && line[7] == '-')
        return line.substr(0, 10);
    static const char *const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int m = 0; m < 12 && line.size() >= 6; m++) {
        if (line.compare(0, 3, MONTHS[m]) != 0 || line[3] != ' ')
            continue;
        int day = atoi(line.c_str() + 4);
        if (day < 1 || day > 31)
            break;
        char text[40];
        snprintf(text, sizeof text, "%04d-%02d-%02d", year % 10000, m + 1, day);
        return text;
    }
    return "-";
}

/* domain_of - the domain of "<local@domain>", lower case; "-" for none. */
std::string domain_of(const std::string &bracketed)
{
    size_t at = bracketed.rfind('@');
    if (at == std::string::npos)
        return "-";
    std::string d = bracketed.substr(at + 1);
    if (!d.empty() && d.back() == '>')
        d.pop_back();
    return d.empty() ? "-" : lower_case(d);
}

} // namespace

int64_t add_to_summary(std::istream &in, int year, MailSummary *summary)
{
    int64_t read = 0;
    std::string line;
    while (std::getline(in, line)) {
        MailLine m;
        if (!parse_mail_line(line, &m) || m.fields["event"] != "outcome")
            continue;
        DomainDay &c = (*summary)[{day_of(line, year), domain_of(m.fields["to"])}];
        const std::string &status = m.fields["status"];
        if (status == "sent")
            c.delivered++;
        else if (status == "deferred")
            c.deferred++;
        else if (status == "bounced" || status == "expired")
            c.bounced++;
        else
            continue;
        read++;
    }
    return read;
}

std::string summary_text(const MailSummary &summary)
{
    size_t width = 6;
    for (const auto &[key, counts] : summary)
        width = std::max(width, key.second.size());
    std::string out;
    char row[512];
    snprintf(row, sizeof row, "%-10s  %-*s  %9s  %8s  %7s\n", "day", (int)width, "domain",
             "delivered", "deferred", "bounced");
    out += row;
    for (const auto &[key, c] : summary) {
        snprintf(row, sizeof row, "%-10s  %-*.*s  %9lld  %8lld  %7lld\n", key.first.c_str(),
                 (int)width, 400, key.second.c_str(), (long long)c.delivered, (long long)c.deferred,
                 (long long)c.bounced);
        out += row;
    }
    return out;
}

} // namespace tolvane::host
