/*
 * default_files.cpp - what `tolvane init` writes into a new base directory:
 * the commented TOLVANE.INI ([GENERAL], [Host] and the module's [TolvaneE]
 * with their defaults; the module's two sections made from its settings rows,
 * platform/settings_table.h) and the transcript template TE_TS.TOL, documented
 * in itself.
 */
#include "system/host/cli/default_files.h"

#include "platform/settings_table.h"

namespace tolvane::host::cli {

namespace {

/* comment_lines - every line of text as a comment line. */
std::string comment_lines(const std::string &text)
{
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out += "; " + text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

/* module_section - the lines of a module section from its settings rows, in
 * the order of their ini_line, the first comment led by the section's intro;
 * given is the value of a row that init is given (MYNAME). */
template <std::size_t N>
std::string module_section(const SettingRow (&rows)[N], const std::string &intro,
                           const std::string &given)
{
    std::string out;
    for (int line = 1; line <= static_cast<int>(N); line++)
        for (const SettingRow &row : rows) {
            if (row.ini_line != line)
                continue;
            std::string comment = row.comment ? row.comment : "";
            out += comment_lines(line == 1 ? intro + comment : comment);
            std::string key = std::string(row.keyword) + ": ";
            if (row.ini == IniLine::Default)
                out += key + std::to_string(row.fallback) + "\n";
            else if (row.ini == IniLine::Value)
                out += key + row.ini_value + "\n";
            else if (row.ini == IniLine::GivenByInit)
                out += key + given + "\n";
        }
    return out;
}

} // namespace

/* default_ini - the commented settings file. The module splits its lines at
 * the first colon, so comments in its sections hold none. */
std::string default_ini(const std::string &myname, const std::string &queue_database)
{
    std::string ini = "; TOLVANE.INI - the settings of one Tolvane mail system installation.\n"
                      "; Lines are KEY followed by a colon and the value. Lines that begin with a\n"
                      "; semicolon are comments. Keys are read without regard to case.\n"
                      "\n"
                      "[GENERAL]\n";
    ini += module_section(kGeneralSettingRows, "", myname);
    ini += "\n"
           "[Host]\n"
           "; The queue of the transport core. Durations are a number with s, m, h or d.\n"
           "; RETRY_SCHEDULE - the waits between the tries of a recipient that failed for\n"
           ";   now. After the last one the last wait repeats.\n"
           "RETRY_SCHEDULE: 5m,15m,30m,1h,2h,4h\n"
           "; QUEUE_LIFETIME - how long the host keeps trying. A recipient that still\n"
           ";   fails after it is returned to the sender with a non-delivery report.\n"
           "QUEUE_LIFETIME: 5d\n"
           "; DELAY_WARNING - after this time in the queue the sender gets one warning that\n"
           ";   the message is delayed; 0 sends none.\n"
           "DELAY_WARNING: 0\n"
           "; SHUTDOWN_WAIT - how long a stopping run waits for deliveries in progress.\n"
           "SHUTDOWN_WAIT: 60s\n"
           "; POSTMASTER - the sender address of the host's reports (empty means\n"
           ";   postmaster at MYNAME).\n"
           "POSTMASTER:\n"
           "; HOST_LOG - the host's own log, relative to this directory; strftime date\n"
           ";   fields such as %Y%m%d may be used.\n"
           "HOST_LOG: logs/tolvane.log\n"
           "; SYSLOG_SOCKET - the mail log's lines (one per recipient outcome, see\n"
           ";   tolvane(1)) also go to this syslog socket as facility mail; none: no\n"
           ";   syslog (default: /dev/log).\n"
           "; QUEUE_DATABASE - a postgresql://user@host/db URL puts the queue in that\n"
           ";   database, shared by every host that names it; empty keeps it in queue/\n"
           ";   here. No password here: PGPASSFILE, ~/.pgpass or PGPASSWORD give it.\n"
           "QUEUE_DATABASE: " +
           queue_database +
           "\n"
           "; HOST_ID - this host's name among those sharing a queue (default: the\n"
           ";   machine's host name).\n"
           "; LEASE_TIME - how long a job stays taken by a host that stopped renewing\n"
           ";   it (one that died) before another host takes it.\n"
           "LEASE_TIME: 2m\n"
           "; QUEUE_TIMEOUT - how long a statement on the queue database may take and\n"
           ";   the host waits for its answer before it gives the connection up.\n"
           "QUEUE_TIMEOUT: 30s\n"
           "\n"
           "[TolvaneE]\n";
    ini += module_section(kModuleSettingRows, "The SMTP delivery module. ", "");
    return ini;
}

/* default_transcript_template - TE_TS.TOL, documented in itself. */
std::string default_transcript_template()
{
    return "# TE_TS.TOL - the template of delivery transcripts.\n"
           "#\n"
           "# A sender who puts an X-Transcript-To header into a message receives a\n"
           "# transcript of its delivery: this template with its placeholders filled.\n"
           "# Lines that begin with '#' are comments and are left out. Placeholders:\n"
           "#   %{address}       the address the transcript goes to\n"
           "#   %{subject}       the Subject of the delivered message\n"
           "#   %{message-date}  the Date header of the delivered message\n"
           "#   %{sender}        the envelope sender of the delivered message\n"
           "#   %{job}           the queue identifier of the delivered message\n"
           "#   %{started}       when the delivery began\n"
           "#   %{finished}      when the last connection ended\n"
           "#   %{client}        the name the mail host introduced itself with\n"
           "#   %{transcript}    the SMTP dialogue of every connection that delivered\n"
           "#   %%               a percent sign\n"
           "# The host adds From, To, Subject and Date headers of its own.\n"
           "#\n"
           "This is a transcript of the delivery of your message, as requested.\n"
           "\n"
           "  Message:   %{subject}\n"
           "  Dated:     %{message-date}\n"
           "  Sender:    %{sender}\n"
           "  Queue id:  %{job}\n"
           "  Started:   %{started}\n"
           "  Finished:  %{finished}\n"
           "  Mail host: %{client}\n"
           "\n"
           "----- SMTP dialogue -----\n"
           "%{transcript}\n"
           "----- end of transcript -----\n";
}

} // namespace tolvane::host::cli
