/*
 * default_files.cpp - what `tolvane init` writes into a new base directory:
 * the commented TOLVANE.INI ([GENERAL], [Host] and the module's [TolvaneE]
 * with their defaults, made from the settings rows: the module's in
 * platform/settings_table.h, the host's in settings/host_setting_rows.cpp) and
 * the transcript template TE_TS.TOL, documented in itself.
 */
#include "system/host/cli/default_files.h"

#include "platform/settings_table.h"
#include "system/host/settings/host_setting_rows.h"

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

/* host_section - the [Host] lines from the host's rows: each row's comment
 * (the first led by the section's intro) and its line, "KEY:" alone for an
 * empty default; QUEUE_DATABASE is the one init is given. */
std::string host_section(const std::string &queue_database)
{
    std::string out;
    std::string intro =
        "The queue of the transport core. Durations are a number with s, m, h or d.\n";
    for (const HostSettingRow &row : host_setting_rows()) {
        if (row.ini == IniLine::None)
            continue;
        out += comment_lines(intro + (row.comment ? row.comment : ""));
        intro.clear();
        std::string key = row.key;
        if (row.ini == IniLine::GivenByInit)
            out += key + ": " + queue_database + "\n";
        else if (row.ini == IniLine::Default)
            out += key + (row.fallback[0] ? ": " : ":") + row.fallback + "\n";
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
           "[Host]\n";
    ini += host_section(queue_database);
    ini += "\n"
           "[TolvaneE]\n";
    ini += module_section(kModuleSettingRows, "The SMTP delivery module. ", "");
    return ini;
}

/* default_transcript_template - TE_TS.TOL, documented in itself. */
std::string default_transcript_template()
{
    // The text is constant, and its placeholders are returned unfilled. The percent signs are
    // plain characters here, so write the result out as data and never pass it as a printf format.
    // By the template's own rules the '#' lines are left out, so the placeholders listed there do
    // not show up in a transcript, and a body line must not begin with '#'. With the subject
    // Hello, "  Message:   %{subject}" becomes "  Message:   Hello"; a literal 50% has to be
    // written 50%%. The body uses every listed name except %{address}; keep list and body in step
    // when either changes.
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
