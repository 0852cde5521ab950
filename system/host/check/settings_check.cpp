/*
 * settings_check.cpp - the TOLVANE.INI half of `tolvane check`: one rule per
 * keyword of [GENERAL], [Host] and [TolvaneE] with the kind of value it takes
 * and its range, and a walk over the file that reads it as its readers do.
 * The rules of the module's sections are made from its settings rows
 * (platform/settings_table.h, the description of the file both read; no
 * module header is included).
 *
 * The module reads its two sections with fgets into 180 bytes and the base
 * library's parse_line (the same calls here), so a long line, a comment with a
 * colon, a header that does not begin its line or stands twice are seen as the
 * module sees them. [Host] lines are judged by the host's own parsers.
 *
 * Serves the host's `tolvane check`. Talks to the base library (parse_line)
 * and the host's readers of durations and log file names (HostValueReaders).
 */
#include <arpa/inet.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/baselib.h"
#include "platform/settings_table.h"
#include "system/host/check/config_check.h"
#include "system/host/check/route_check.h"

namespace tolvane::host {

namespace {

constexpr int kModuleLineChars = 179; /* the module's line buffer holds 180 bytes */
constexpr int kMaxNameServers = 8;    /* the DNS library keeps at most 8 */
const char *const kIniName = "TOLVANE.INI";

/* What a keyword's value must be. */
enum class ValueKind {
    Number,      /* the leading decimal number, within [min, max] */
    HostName,    /* letters, digits, '-' and '.' (HELO also [address]) */
    NameServers, /* NAMESERVERS: address[:port], [v6]:port, bare v6; at most 8 */
    LogFile,     /* a log file whose directory must exist */
    Directory,   /* a directory that must exist */
    Duration,    /* [Host]: the host's parse_duration */
    Schedule,    /* [Host]: the host's parse_schedule */
    Address,     /* [Host] POSTMASTER: empty or local@domain */
    Submission,  /* [Host] keys judged by the host's own reader (check_host_setting) */
    Text,        /* anything */
};

struct KeywordRule {
    const char *section;
    const char *keyword;
    ValueKind kind;
    long long min = 0;
    long long max = 0;
};

constexpr long long kIntMax = 2147483647LL;

/* [Routes] lines are judged by route_check.cpp; the rows name them */
const KeywordRule kRoutesRules[] = {
    {"Routes", "ROUTE", ValueKind::Text},
    {"Routes", "CA_FILE", ValueKind::Text},
};

/* value_kind - what the check makes of a module row's kind of value. */
ValueKind value_kind(SettingValue value)
{
    switch (value) {
    case SettingValue::Number:
        return ValueKind::Number;
    case SettingValue::HostName:
        return ValueKind::HostName;
    case SettingValue::NameServers:
        return ValueKind::NameServers;
    case SettingValue::LogFile:
        return ValueKind::LogFile;
    case SettingValue::Directory:
        return ValueKind::Directory;
    case SettingValue::Text:
        break;
    }
    return ValueKind::Text;
}

/* module_rules - the rules of a module section, from its settings rows. */
template <std::size_t N>
void add_module_rules(std::vector<KeywordRule> &rules, const char *section,
                      const SettingRow (&rows)[N])
{
    for (const SettingRow &row : rows)
        rules.push_back({section, row.keyword, value_kind(row.value), row.min, row.max});
}

/* host_kind - what the check makes of a [Host] row's kind of value. */
ValueKind host_kind(HostValueKind kind)
{
    switch (kind) {
    case HostValueKind::Number:
        return ValueKind::Number;
    case HostValueKind::Duration:
        return ValueKind::Duration;
    case HostValueKind::Schedule:
        return ValueKind::Schedule;
    case HostValueKind::Address:
        return ValueKind::Address;
    case HostValueKind::HostName:
        return ValueKind::HostName;
    case HostValueKind::Submission:
        return ValueKind::Submission;
    case HostValueKind::Text:
        break;
    }
    return ValueKind::Text;
}

/* rules - every keyword the readers know, section by section: the module's
 * from its rows, the host's from those handed in. */
std::vector<KeywordRule> rules(std::span<const HostSettingRow> host_rows)
{
    std::vector<KeywordRule> r;
    add_module_rules(r, "GENERAL", kGeneralSettingRows);
    for (const HostSettingRow &row : host_rows)
        r.push_back({"Host", row.key, host_kind(row.kind), row.min, row.max});
    add_module_rules(r, "TolvaneE", kModuleSettingRows);
    r.insert(r.end(), std::begin(kRoutesRules), std::end(kRoutesRules));
    return r;
}

const char *const kSections[] = {"GENERAL", "Host", "TolvaneE", "DKIM", "Routes"};

/* find_rule - the row of a keyword in a section, case ignored; 0 when none. */
const KeywordRule *find_rule(const std::vector<KeywordRule> &rules, const std::string &section,
                             const std::string &keyword)
{
    for (const KeywordRule &r : rules)
        if (strcasecmp(r.section, section.c_str()) == 0 &&
            strcasecmp(r.keyword, keyword.c_str()) == 0)
            return &r;
    return nullptr;
}

/* known_section - the section's own spelling, or "" when it is none of ours. */
std::string known_section(const std::string &name)
{
    for (const char *s : kSections)
        if (strcasecmp(s, name.c_str()) == 0)
            return s;
    return "";
}

/* Checker - the findings of one file. */
struct Checker {
    const HostValueReaders &readers;
    std::vector<CheckFinding> *findings;
    std::vector<KeywordRule> rules = tolvane::host::rules(readers.host_rows);
    int found = 0;
    void add(int line, const std::string &text, bool stops_run = false)
    {
        findings->push_back({kIniName, line, text, stops_run});
        found++;
    }
};

/* valid_host_name - letters, digits, '-' and '.', at most 253 characters. */
bool valid_host_name(const std::string &name)
{
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.' ||
        name.find("..") != std::string::npos)
        return false;
    for (unsigned char c : name)
        if (!isalnum(c) && c != '-' && c != '.')
            return false;
    return true;
}

/* address_literal - "[a.b.c.d]" or "[IPv6:...]". */
bool address_literal(const std::string &text)
{
    if (text.size() < 3 || text.front() != '[' || text.back() != ']')
        return false;
    std::string inside = text.substr(1, text.size() - 2);
    unsigned char buf[16];
    if (strncasecmp(inside.c_str(), "IPv6:", 5) == 0)
        return inet_pton(AF_INET6, inside.c_str() + 5, buf) == 1;
    return inet_pton(AF_INET, inside.c_str(), buf) == 1;
}

/* name_server_problem - why one NAMESERVERS entry is bad, "" when it is good. */
std::string name_server_problem(const std::string &entry)
{
    std::string host = entry, port;
    int family = AF_INET;
    if (entry[0] == '[') {
        size_t close = entry.find(']');
        if (close == std::string::npos)
            return "has no closing bracket";
        host = entry.substr(1, close - 1);
        family = AF_INET6;
        std::string rest = entry.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':' || rest.size() == 1)
                return "has text after the bracket that is not :PORT";
            port = rest.substr(1);
        }
    } else if (std::count(entry.begin(), entry.end(), ':') > 1) {
        family = AF_INET6;
    } else if (entry.find(':') != std::string::npos) {
        host = entry.substr(0, entry.find(':'));
        port = entry.substr(entry.find(':') + 1);
        if (port.empty())
            return "has an empty port";
    }
    unsigned char buf[16];
    if (inet_pton(family, host.c_str(), buf) != 1)
        return family == AF_INET6 ? "is not an IPv6 address"
                                  : "is not an IPv4 address (names are not allowed)";
    if (!port.empty()) {
        char *end = nullptr;
        long p = strtol(port.c_str(), &end, 10);
        if (*end != 0 || !isdigit((unsigned char)port[0]) || p < 1 || p > 65535)
            return "has a port that is not 1 to 65535";
    }
    return "";
}

/* check_name_servers - every entry of a NAMESERVERS value. */
void check_name_servers(Checker &c, int line, const std::string &value)
{
    int entries = 0;
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos)
            comma = value.size();
        std::string entry = value.substr(start, comma - start);
        start = comma + 1;
        size_t b = entry.find_first_not_of(" \t"), e = entry.find_last_not_of(" \t");
        if (b == std::string::npos)
            continue;
        entry = entry.substr(b, e - b + 1);
        if (++entries > kMaxNameServers) {
            c.add(line, "NAMESERVERS: more than 8 name servers; '" + entry + "' is ignored");
            continue;
        }
        std::string problem = name_server_problem(entry);
        if (!problem.empty())
            c.add(line, "NAMESERVERS: the name server '" + entry + "' " + problem +
                            "; the module skips it");
    }
}

/* directory_problem - why path (relative to base) is no usable directory. */
std::string directory_problem(const std::string &base, const std::string &path)
{
    std::string full = path[0] == '/' ? path : base + "/" + path;
    struct stat st;
    if (stat(full.c_str(), &st) != 0)
        return "the directory " + full + " does not exist";
    if (!S_ISDIR(st.st_mode))
        return full + " is not a directory";
    if (access(full.c_str(), W_OK | X_OK) != 0)
        return "the directory " + full + " cannot be written (" + strerror(errno) + ")";
    return "";
}

/* check_number - the module's leading-number rule and the row's range. */
void check_number(Checker &c, int line, const KeywordRule &rule, const std::string &value)
{
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(value.c_str(), &end, 10);
    std::string key = rule.keyword;
    if (end == value.c_str()) {
        c.add(line, key + ": '" + value + "' is not a number; the module takes 0");
        return;
    }
    if (*end != 0)
        c.add(line, key + ": '" + value + "' is read as " + std::to_string(n) +
                        " (the module takes the leading number only)");
    if (errno == ERANGE || n < rule.min || n > rule.max)
        c.add(line,
              key + ": " + value.substr(0, (size_t)(end - value.c_str())) + " is out of range (" +
                  std::to_string(rule.min) + " to " +
                  (rule.max == kIntMax ? std::string("2147483647") : std::to_string(rule.max)) +
                  ")");
}

/* check_value - a known keyword's value. */
void check_value(Checker &c, const std::string &base, int line, const KeywordRule &rule,
                 const std::string &value)
{
    std::string key = rule.keyword;
    int64_t seconds = 0;
    std::vector<int64_t> schedule;
    switch (rule.kind) {
    case ValueKind::Number:
        check_number(c, line, rule, value);
        break;
    case ValueKind::HostName:
        if (!value.empty() && !valid_host_name(value) && !(key == "HELO" && address_literal(value)))
            c.add(line, key + ": '" + value + "' is not a host name");
        break;
    case ValueKind::NameServers:
        check_name_servers(c, line, value);
        break;
    case ValueKind::LogFile: {
        if (value.empty())
            break;
        char path[TV_PATH_MAX];
        if (!c.readers.log_path(path, value.c_str())) {
            c.add(line, key + ": '" + value + "' does not make a file name");
            break;
        }
        std::string file = path;
        std::string problem = directory_problem(base, file.substr(0, file.rfind('/') + 1));
        if (!problem.empty())
            c.add(line, key + ": " + problem + "; no log lines are written");
        break;
    }
    case ValueKind::Directory: {
        std::string problem = value.empty() ? "" : directory_problem(base, value);
        if (!problem.empty())
            c.add(line, key + ": " + problem);
        break;
    }
    case ValueKind::Duration:
        if (!c.readers.duration(value, &seconds))
            c.add(line, key + ": '" + value + "' is not a duration such as 90s, 30m, 4h or 5d");
        break;
    case ValueKind::Schedule:
        if (!c.readers.schedule(value, &schedule))
            c.add(line, key + ": '" + value + "' is not a list of durations such as 5m,15m,1h");
        break;
    case ValueKind::Address:
        if (!value.empty() &&
            (value.find('@') == std::string::npos || value.front() == '@' || value.back() == '@' ||
             value.find_first_of(" <>,") != std::string::npos))
            c.add(line, key + ": '" + value + "' is not a mail address (local@domain)");
        break;
    case ValueKind::Submission: {
        std::string why;
        if (c.readers.submission && c.readers.submission(key, value, &why) == 0)
            c.add(line, why);
        break;
    }
    case ValueKind::Text:
        break;
    }
}

/* trimmed - text without surrounding blanks, tabs and line ends. */
std::string trimmed(const std::string &text)
{
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

/* header_name - the module's reading of a line that begins with '[': the line
 * without its end and its last character, after the bracket. */
std::string header_name(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (!line.empty())
        line.pop_back();
    return line.size() > 1 ? line.substr(1) : "";
}

/* FileLine - one line of the file and the pieces the module's fgets makes of it
 * (179 characters each, the line end counted). */
struct FileLine {
    int number;
    std::string text; /* without its line end */
    std::vector<std::string> pieces;
};

/* file_lines - every line of the file with its pieces. */
std::vector<FileLine> file_lines(FILE *file)
{
    std::vector<FileLine> lines;
    std::string line;
    int c;
    auto finish = [&lines, &line] {
        FileLine l{(int)lines.size() + 1, line, {}};
        std::string with_end = line + "\n";
        for (size_t i = 0; i < with_end.size(); i += kModuleLineChars)
            l.pieces.push_back(with_end.substr(i, kModuleLineChars));
        lines.push_back(l);
        line.clear();
    };
    while ((c = fgetc(file)) != EOF) {
        if (c == '\n')
            finish();
        else
            line += (char)c;
    }
    if (!line.empty())
        finish();
    return lines;
}

/* SectionState - where the walk over the file stands. */
struct SectionState {
    std::string section; /* the known section the lines belong to, or "" */
    bool read_by_module = false;
    bool whole_lines = false; /* [Host], [DKIM] and [Routes]: whole lines, ';' and '#' comments */
    std::map<std::string, int> first_header;
    std::map<std::string, int> seen_keys;
    int myname_line = 0; /* MYNAME of the [GENERAL] the module reads; 0 none */
    std::string myname;
};

/* note_myname - MYNAME in a line of [GENERAL] as the module reads it. */
void note_myname(SectionState &st, const FileLine &l)
{
    const std::string &piece = l.pieces[0];
    size_t colon = piece.find(':');
    if (st.section != "GENERAL" || colon == std::string::npos ||
        strcasecmp(trimmed(piece.substr(0, colon)).c_str(), "MYNAME") != 0)
        return;
    st.myname_line = l.number;
    st.myname = trimmed(piece.substr(colon + 1));
}

/* check_myname - a MYNAME that servers take: set, and fully qualified. */
void check_myname(Checker &c, const SectionState &st)
{
    if (!st.first_header.count("GENERAL"))
        return; /* reported already */
    if (st.myname.empty()) {
        c.add(st.myname_line, "MYNAME is not set: servers refuse a client without a name "
                              "(501 Syntax: HELO hostname); set this machine's fully qualified "
                              "name");
        return;
    }
    if (st.myname.find('.') == std::string::npos && valid_host_name(st.myname))
        c.add(st.myname_line, "MYNAME: '" + st.myname +
                                  "' has no dot: servers expect a fully qualified name (such "
                                  "as mail.example.org) in HELO");
}

/* check_header - a line that begins with '[', as the module reads it. */
void check_header(Checker &c, SectionState &st, const FileLine &l)
{
    std::string name = header_name(l.pieces[0]);
    st.section = known_section(name);
    st.seen_keys.clear();
    st.read_by_module = false;
    st.whole_lines = false;
    if (st.section.empty()) {
        c.add(l.number, "unknown section '" + trimmed(l.text) + "'" +
                            (trimmed(name) != name || name.empty()
                                 ? " (nothing may stand around the name or after ']')"
                                 : ""));
        return;
    }
    if (st.first_header.count(st.section) && (st.section == "Host" || st.section == "DKIM"))
        return; /* the host reads every line of its sections, wherever it stands */
    if (st.first_header.count(st.section)) {
        c.add(l.number, "[" + st.section + "] stands a second time (first on line " +
                            std::to_string(st.first_header[st.section]) +
                            "); the module reads only the first");
        st.section = "";
        return;
    }
    st.first_header[st.section] = l.number;
    st.read_by_module = st.section != "Host" && st.section != "DKIM";
    st.whole_lines = !st.read_by_module || st.section == "Routes";
}

/* check_setting - one "keyword: value" text of the section in hand. */
void check_setting(Checker &c, const std::string &base, SectionState &st, int number,
                   const std::string &text, bool whole)
{
    char keyword[kModuleLineChars + 1], value[kModuleLineChars + 1];
    std::string k, v;
    if (whole) {
        size_t colon = text.find(':');
        if (colon == std::string::npos)
            return;
        k = trimmed(text.substr(0, colon));
        v = trimmed(text.substr(colon + 1));
        if (k.empty())
            return;
    } else {
        if (!parse_line(text.c_str(), keyword, sizeof keyword, value, sizeof value, ':'))
            return;
        k = keyword;
        v = value;
    }
    if (st.section == "DKIM") { /* DOMAIN: selector keyfile */
        std::string problem = c.readers.dkim_key ? c.readers.dkim_key(base, k, v) : "";
        if (!problem.empty())
            c.add(number, "[DKIM] " + k + ": " + problem);
        return;
    }
    if (st.section == "Routes") { /* ROUTE: PATTERN HOST:PORT ..., CA_FILE: path */
        for (const RouteProblem &p : route_line_problems(base, k, v, c.readers))
            c.add(number, "[Routes] " + p.text, p.stops_run);
        return;
    }
    const KeywordRule *rule = find_rule(c.rules, st.section, k);
    if (!rule) {
        if (st.section == "GENERAL" && k[0] == ';')
            return; /* the module passes [GENERAL] comments over silently */
        c.add(number, k[0] == ';' ? "a comment with a colon in [" + st.section +
                                        "] is read as the unknown keyword '" + k + "'"
                                  : "unknown keyword '" + k + "' in [" + st.section + "]");
        return;
    }
    if (st.seen_keys.count(rule->keyword)) {
        c.add(number, std::string(rule->keyword) + " stands a second time in [" + st.section +
                          "] (first on line " + std::to_string(st.seen_keys[rule->keyword]) +
                          "); the later value wins");
    } else {
        st.seen_keys[rule->keyword] = number;
    }
    check_value(c, base, number, *rule, v);
}

/* check_lines - every line of the file under its section. */
void check_lines(Checker &c, const std::string &base, const std::vector<FileLine> &lines)
{
    SectionState st;
    for (const FileLine &l : lines) {
        std::string t = trimmed(l.text);
        if (!l.text.empty() && l.text[0] == '[') {
            check_header(c, st, l);
            continue;
        }
        if (!t.empty() && t[0] == '[') {
            c.add(l.number,
                  "'" + t + "' does not begin its line: it is not taken for a section header");
            continue;
        }
        if (st.section.empty())
            continue;
        if (st.whole_lines) { /* [Host], [DKIM], [Routes]: whole lines, ';' and '#' comments */
            if (!t.empty() && t[0] != ';' && t[0] != '#')
                check_setting(c, base, st, l.number, l.text, true);
            continue;
        }
        note_myname(st, l);
        for (size_t i = 0; i < l.pieces.size(); i++) {
            if (i > 0 && !trimmed(l.pieces[i]).empty())
                c.add(l.number, "the line is longer than 179 characters: the module reads '" +
                                    trimmed(l.pieces[i]).substr(0, 40) + "' as a line of its own");
            if (i == 0 || !trimmed(l.pieces[i]).empty())
                check_setting(c, base, st, l.number, l.pieces[i], false);
        }
    }
    for (const char *needed : {"GENERAL", "TolvaneE"})
        if (!st.first_header.count(needed))
            c.add(0, std::string("no [") + needed + "] section: the module refuses to start", true);
    check_myname(c, st);
}

} // namespace

int check_settings_file(const std::string &base, const HostValueReaders &readers,
                        std::vector<CheckFinding> *findings)
{
    Checker c{readers, findings};
    std::string path = base + "/" + kIniName;
    FILE *file = fopen(path.c_str(), "r");
    if (!file) {
        c.add(0, std::string("cannot be read: ") + strerror(errno), true);
        return c.found;
    }
    std::vector<FileLine> lines = file_lines(file);
    fclose(file);
    check_lines(c, base, lines);
    return c.found;
}

std::vector<std::string> check_known_keywords(std::span<const HostSettingRow> host_rows)
{
    std::vector<std::string> out;
    for (const KeywordRule &r : rules(host_rows))
        out.push_back(std::string(r.section) + " " + r.keyword);
    return out;
}

std::string check_finding_text(const CheckFinding &finding)
{
    if (finding.line > 0)
        return finding.file + ":" + std::to_string(finding.line) + ": " + finding.text;
    return finding.file + ": " + finding.text;
}

} // namespace tolvane::host
