/*
 * host_setting_rows.cpp - the [Host] keys of TOLVANE.INI, one row each (see
 * host_setting_rows.h), with the reader of each value: durations those of
 * parse_duration, counts decimal digits within their range, sizes with an
 * optional K, M or G (1024-based), flags 0 or 1.
 *
 * Serves host_settings.cpp (the reader and the defaults), default_files (the
 * lines init writes), `tolvane check` and `tolvane reload`.
 */
#include "system/host/settings/host_setting_rows.h"

#include <cctype>

#include "system/host/services/address.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/pg_connection.h"
#include "system/host/util/text.h"

namespace tolvane::host {

namespace {

/* parse_count - decimal digits from min to max. */
bool parse_count(const std::string &text, long long min, long long max, long long *value)
{
    // The limit of 12 characters comes before the loop so that the sum cannot overflow: the
    // largest value is 999,999,999,999, far inside a long long. It counts characters, not size, so
    // thirteen digits are refused even when the leading ones are zeros. An empty text is refused
    // too.
    if (text.empty() || text.size() > 12)
        return false;
    long long v = 0;
    for (char c : text) {
        // Signs, spaces and decimal points end the reading here, so callers that accept
        // surrounding blanks must trim first. The cast is needed because isdigit is undefined for
        // negative char values.
        if (!isdigit((unsigned char)c))
            return false;
        // Each digit shifts the earlier ones up one place: "120" goes 1, 12, 120.
        v = v * 10 + (c - '0');
    }
    // The range is tested on the finished number, and *value is written only after that, so a
    // refused text leaves the caller's variable as it was.
    if (v < min || v > max)
        return false;
    *value = v;
    return true;
}

/* parse_size - a count of bytes with an optional K, M or G. */
bool parse_size(const std::string &text, long long *bytes)
{
    // Works on a copy, since the unit letter is cut off before the digits are read.
    std::string digits = text;
    long long factor = 1;
    // back() needs a character to look at. An empty text skips this block and is then refused by
    // parse_count, as is a lone "M", which is empty once its unit is gone.
    if (!digits.empty()) {
        char unit = (char)toupper((unsigned char)digits.back());
        // An unknown last letter gives factor 1 and stays in the text, so "10X" fails later as a
        // non-digit. "10M" becomes 10 with factor 1048576, which makes 10485760 bytes.
        factor = unit == 'K' ? 1024LL : unit == 'M' ? 1024LL * 1024 : unit == 'G' ? 1LL << 30 : 1;
        // Only a recognised unit is removed; in a plain "2048" the last character is a digit of
        // the number and has to stay.
        if (factor > 1)
            digits.pop_back();
    }
    long long v = 0;
    // Trimming after the unit is cut lets a blank stand between number and unit, as in "10 M".
    if (!parse_count(trim(digits), 0, 1LL << 40, &v))
        return false;
    *bytes = v * factor;
    return true;
}

/* read_count - a count from min to max into *out; the reason names the key
 * and its range ("KEY is a number from MIN to MAX"). */
template <typename T>
bool read_count(const std::string &value, const char *key, long long min, long long max, T *out,
                std::string *why)
{
    // Read into a wide local first, so *out keeps its old value on failure. The later cast to T
    // does not check anything: a caller's max has to fit the type of its field.
    long long n = 0;
    if (!parse_count(value, min, max, &n)) {
        *why = std::string(key) + " is a number from " + std::to_string(min) + " to " +
               std::to_string(max);
        return false;
    }
    *out = (T)n;
    return true;
}

/* read_bounded_duration - a duration from min to max seconds into *out; the
 * reason is why_text. */
bool read_bounded_duration(const std::string &value, int64_t min, int64_t max, int64_t *out,
                           const std::string &why_text, std::string *why)
{
    int64_t seconds = 0;
    // The bounds, both inclusive, are looked at only when parse_duration succeeded. The caller
    // passes the whole reason text, so a changed bound means changing that text as well.
    if (!parse_duration(value, &seconds) || seconds < min || seconds > max) {
        *why = why_text;
        return false;
    }
    *out = seconds;
    return true;
}

/* read_any_duration - a duration of the queue's (0 to 100 years) into *out. */
bool read_any_duration(const std::string &value, const char *key, int64_t *out, std::string *why)
{
    // INT64_MAX makes the upper comparison idle, which leaves any upper limit to parse_duration.
    // The lower bound of 0 lets zero through, which DELAY_WARNING needs for its "off" value.
    return read_bounded_duration(value, 0, INT64_MAX, out,
                                 std::string(key) + " needs a duration such as 90s, 30m, 4h or 5d",
                                 why);
}

// Built during static initialisation and used by the reasons of both DEST_CONCURRENCY rows, so
// those readers should not be called from another file's static initialiser, where this string may
// not exist yet.
const std::string kLimitsText = std::to_string(DEST_CONCURRENCY_MAX);

// clang-format off
const HostSettingRow kRows[] = {
    {.key = "RETRY_SCHEDULE", .kind = HostValueKind::Schedule, .fallback = "5m,15m,30m,1h,2h,4h",
     .reload = HostReload::Live, .ini = IniLine::Default,
     .comment = "RETRY_SCHEDULE - the waits between the tries of a recipient that failed for\n"
                "  now. After the last one the last wait repeats.",
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         // parse_schedule reports only success or failure, so the row supplies the reason itself.
         if (parse_schedule(v, &s->retry_schedule))
             return true;
         *why = "RETRY_SCHEDULE needs durations such as 5m,15m,1h";
         return false;
     }},
    {.key = "QUEUE_LIFETIME", .kind = HostValueKind::Duration, .fallback = "5d",
     .reload = HostReload::Live, .ini = IniLine::Default,
     .comment = "QUEUE_LIFETIME - how long the host keeps trying. A recipient that still\n"
                "  fails after it is returned to the sender with a non-delivery report.",
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         return read_any_duration(v, "QUEUE_LIFETIME", &s->queue_lifetime, why);
     }},
    {.key = "DELAY_WARNING", .kind = HostValueKind::Duration, .fallback = "0",
     .reload = HostReload::Live, .ini = IniLine::Default,
     .comment = "DELAY_WARNING - after this time in the queue the sender gets one warning that\n"
                "  the message is delayed; 0 sends none.",
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         // Zero is an ordinary accepted value here; its meaning of "no warning" is not applied by
         // this reader.
         return read_any_duration(v, "DELAY_WARNING", &s->delay_warning, why);
     }},
    {.key = "SHUTDOWN_WAIT", .kind = HostValueKind::Duration, .fallback = "60s",
     .reload = HostReload::Live, .ini = IniLine::Default,
     .comment = "SHUTDOWN_WAIT - how long a stopping run waits for deliveries in progress.",
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         return read_any_duration(v, "SHUTDOWN_WAIT", &s->shutdown_wait, why);
     }},
    {.key = "POSTMASTER", .kind = HostValueKind::Address, .reload = HostReload::Live,
     .ini = IniLine::Default,
     .comment = "POSTMASTER - the sender address of the host's reports (empty means\n"
                "  postmaster at MYNAME).",
     .read = [](const std::string &v, HostSettings *s, std::string *) {
         // This reader cannot fail, hence the unnamed reason parameter. An empty value is stored
         // as empty; the postmaster address at MYNAME is not filled in here.
         s->postmaster = v;
         return true;
     }},
    {.key = "HOST_LOG", .fallback = "logs/tolvane.log", .ini = IniLine::Default,
     .comment = "HOST_LOG - the host's own log, relative to this directory; strftime date\n"
                "  fields such as %Y%m%d may be used.",
     .read = [](const std::string &v, HostSettings *s, std::string *) {
         // Stored as written: neither the date fields nor the relative path are resolved at this
         // point.
         s->host_log = v;
         return true;
     }},
    {.key = "SYSLOG_SOCKET", .fallback = "/dev/log", .ini = IniLine::CommentOnly,
     .comment = "SYSLOG_SOCKET - the mail log's lines (one per recipient outcome, see\n"
                "  tolvane(1)) also go to this syslog socket as facility mail; none: no\n"
                "  syslog (default: /dev/log).",
     .read = [](const std::string &v, HostSettings *s, std::string *) {
         // The word "none" is stored like any path, so code that uses syslog_socket has to
         // recognise it.
         s->syslog_socket = v;
         return true;
     }},
    {.key = "QUEUE_DATABASE", .ini = IniLine::GivenByInit,
     .comment = "QUEUE_DATABASE - a postgresql://user@host/db URL puts the queue in that\n"
                "  database, shared by every host that names it; empty keeps it in queue/\n"
                "  here. No password here: PGPASSFILE, ~/.pgpass or PGPASSWORD give it.",
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         // Empty is a valid choice (the local queue) and must bypass the URL check. For other
         // values an empty result from queue_url_problem means the URL is acceptable; otherwise
         // the result is the reason to show.
         std::string problem = v.empty() ? "" : queue_url_problem(v);
         if (!problem.empty()) {
             *why = problem;
             return false;
         }
         s->queue_database = v;
         return true;
     }},
    {.key = "HOST_ID", .fallback = nullptr, .ini = IniLine::CommentOnly,
     .comment = "HOST_ID - this host's name among those sharing a queue (default: the\n"
                "  machine's host name).",
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         // The row's null fallback goes with a default that is the machine's own name rather than
         // a fixed text.
         if (!valid_host_id(v)) {
             *why = "HOST_ID needs 1 to 64 letters, digits, '-', '_' and '.'";
             return false;
         }
         s->host_id = v;
         return true;
     }},
    {.key = "LEASE_TIME", .kind = HostValueKind::Duration, .fallback = "2m",
     .ini = IniLine::Default,
     .comment = "LEASE_TIME - how long a job stays taken by a host that stopped renewing\n"
                "  it (one that died) before another host takes it.",
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         // 86400 seconds is the 1d of the message. The bounds and the wording are separate, so
         // change them together.
         return read_bounded_duration(v, 4, 86400, &s->lease_time,
                                      "LEASE_TIME needs a duration from 4s to 1d", why);
     }},
    {.key = "QUEUE_TIMEOUT", .kind = HostValueKind::Duration, .fallback = "30s",
     .ini = IniLine::Default,
     .comment = "QUEUE_TIMEOUT - how long a statement on the queue database may take and\n"
                "  the host waits for its answer before it gives the connection up.",
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         // The minimum of 1 refuses zero, so the timeout cannot be switched off with this key.
         return read_bounded_duration(v, 1, 3600, &s->queue_timeout,
                                      "QUEUE_TIMEOUT needs a duration from 1s to 1h", why);
     }},
    {.key = "DEST_CONCURRENCY", .kind = HostValueKind::Number, .min = 1,
     .max = DEST_CONCURRENCY_MAX, .fallback = "20", .reload = HostReload::Live,
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         long long n = 0;
         // Surrounding blanks are accepted, but at most four characters may remain: "0020" reads
         // as 20 while "00020" is refused. With this length limit a DEST_CONCURRENCY_MAX above
         // 9999 could not be reached.
         if (trim(v).size() <= 4 && parse_count(trim(v), 1, DEST_CONCURRENCY_MAX, &n)) {
             s->dest_concurrency = (int)n;
             return true;
         }
         *why = "DEST_CONCURRENCY needs a number from 1 to " + kLimitsText;
         return false;
     }},
    {.key = "DEST_CONCURRENCY_FOR", .reload = HostReload::Live,
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         // The parser gives no reason of its own, so the text below describes the whole expected
         // form and not the entry that failed.
         if (parse_destination_limits(v, &s->dest_concurrency_for))
             return true;
         *why = "DEST_CONCURRENCY_FOR needs domain patterns each with a number from 1 to " +
                kLimitsText + ", such as *.example.com 5";
         return false;
     }},
    {.key = "LISTEN", .kind = HostValueKind::Submission,
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         // Here the parser receives why directly and words the refusal itself; MYNETWORKS works
         // the same way.
         return listener::parse_endpoints(v, &s->submission.listen, why);
     }},
    {.key = "LISTEN_ANY", .kind = HostValueKind::Submission, .fallback = "0",
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         // The comparison is exact: "yes", "01", an empty value or a "1" with a blank beside it
         // are all refused.
         if (v != "0" && v != "1") {
             *why = "LISTEN_ANY is 0 or 1";
             return false;
         }
         // Only "0" and "1" get this far, so one comparison settles the flag.
         s->submission.listen_any = v == "1";
         return true;
     }},
    {.key = "MYNETWORKS", .kind = HostValueKind::Submission,
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         return listener::parse_networks(v, &s->submission.mynetworks, why);
     }},
    {.key = "MAX_MESSAGE_SIZE", .kind = HostValueKind::Submission, .fallback = "64M",
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         long long bytes = 0;
         // A bare number counts bytes, so "1024" passes and "1000" is too small. The cast keeps
         // the comparison signed. The 64M in the message is fixed text and has to follow
         // SUBMISSION_SIZE_MAX.
         if (!parse_size(v, &bytes) || bytes < 1024 || bytes > (long long)SUBMISSION_SIZE_MAX) {
             *why = "MAX_MESSAGE_SIZE is a size from 1K to 64M (such as 10M)";
             return false;
         }
         s->submission.max_message_size = (std::size_t)bytes;
         return true;
     }},
    {.key = "MAX_RECIPIENTS", .kind = HostValueKind::Submission, .fallback = "1000",
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         // read_count knows no units, so "1000" is accepted and "1K" is not.
         return read_count(v, "MAX_RECIPIENTS", 1, 100000, &s->submission.max_recipients, why);
     }},
    {.key = "LISTEN_CERT", .kind = HostValueKind::Submission,
     .read = [](const std::string &v, HostSettings *s, std::string *) {
         // Certificate, key and users file are stored as plain text by three separate rows; none
         // of them opens the file or checks that certificate and key belong together.
         s->submission.tls_certificate = v;
         return true;
     }},
    {.key = "LISTEN_KEY", .kind = HostValueKind::Submission,
     .read = [](const std::string &v, HostSettings *s, std::string *) {
         s->submission.tls_key = v;
         return true;
     }},
    {.key = "LISTEN_USERS", .kind = HostValueKind::Submission,
     .read = [](const std::string &v, HostSettings *s, std::string *) {
         s->submission.users_file = v;
         return true;
     }},
    {.key = "LISTEN_MAX_CONNECTIONS", .kind = HostValueKind::Submission, .fallback = "100",
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         return read_count(v, "LISTEN_MAX_CONNECTIONS", 1, 10000, &s->submission.max_connections,
                           why);
     }},
    {.key = "LISTEN_MAX_PER_CLIENT", .kind = HostValueKind::Submission, .fallback = "50",
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         // Checked against its own range only; the value is not compared with
         // LISTEN_MAX_CONNECTIONS.
         return read_count(v, "LISTEN_MAX_PER_CLIENT", 1, 10000,
                           &s->submission.max_connections_per_client, why);
     }},
    {.key = "LISTEN_TIMEOUT", .kind = HostValueKind::Submission, .fallback = "5m",
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         return read_bounded_duration(v, 1, 3600, &s->submission.timeout,
                                      "LISTEN_TIMEOUT is a duration from 1s to 1h (such as 5m)",
                                      why);
     }},
    {.key = "LISTEN_SESSION_TIME", .kind = HostValueKind::Submission, .fallback = "1h",
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         return read_bounded_duration(
             v, 1, 86400, &s->submission.session_time,
             "LISTEN_SESSION_TIME is a duration from 1s to 1d (such as 30m)", why);
     }},
    {.key = "MYORIGIN", .kind = HostValueKind::HostName,
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         // An empty value is let through before the name check, so the key can be present without
         // naming an origin.
         if (!v.empty() && !host_name_like(v)) {
             *why = "MYORIGIN is a host name such as example.org";
             return false;
         }
         s->local_mail.myorigin = v;
         return true;
     }},
    {.key = "MYDESTINATION",
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         // The names go into a local list first and reach the settings only when every one has
         // passed. One bad name therefore leaves the earlier list whole, and the reason quotes the
         // first that failed.
         std::vector<std::string> names = split_names(v);
         for (const std::string &n : names)
             if (!host_name_like(n)) {
                 *why = "MYDESTINATION is a list of host names; '" + n + "' is none";
                 return false;
             }
         s->local_mail.mydestination = names;
         return true;
     }},
    {.key = "ALIAS_FILE", .fallback = "/etc/aliases", .reload = HostReload::Live,
     .read = [](const std::string &v, HostSettings *s, std::string *) {
         s->local_mail.alias_file = v;
         return true;
     }},
    {.key = "MAIL_SPOOL", .fallback = "/var/mail", .reload = HostReload::Live,
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         // Absolute means no more than a leading slash; whether the directory exists is not looked
         // at.
         if (v.empty() || v[0] != '/') {
             *why = "MAIL_SPOOL is an absolute directory such as /var/mail";
             return false;
         }
         s->local_mail.mail_spool = v;
         return true;
     }},
    {.key = "ADMIN_ADDRESS", .kind = HostValueKind::Address, .reload = HostReload::Live,
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         std::string problem;
         // Empty skips valid_mailbox and is stored. For a refused address, problem carries the
         // detail that is appended to the reason.
         if (!v.empty() && !valid_mailbox(v, &problem)) {
             *why = "ADMIN_ADDRESS is a whole address (local@domain): " + problem;
             return false;
         }
         s->local_mail.admin_address = v;
         return true;
     }},
    {.key = "HOP_LIMIT", .kind = HostValueKind::Number, .min = 1, .max = 1000, .fallback = "50",
     .reload = HostReload::Live,
     .read = [](const std::string &v, HostSettings *s, std::string *why) {
         long long n = 0;
         // Unlike DEST_CONCURRENCY the value is not trimmed, so a blank beside the number is
         // refused. Four characters are enough for the maximum, 1000.
         if (v.size() <= 4 && parse_count(v, 1, 1000, &n)) {
             s->local_mail.hop_limit = (int)n;
             return true;
         }
         *why = "HOP_LIMIT is a number from 1 to 1000";
         return false;
     }},
};
// clang-format on

} // namespace

// Hands out a view of the static table without copying it, in the order written above; it stays
// valid while the program runs.
std::span<const HostSettingRow> host_setting_rows()
{
    return kRows;
}

// A linear search that ignores case, so "hop_limit" finds HOP_LIMIT. The result points into the
// static table and must not be freed; with a repeated key the first row would win.
const HostSettingRow *find_host_setting(const std::string &key)
{
    for (const HostSettingRow &row : kRows)
        if (iequals(key, row.key))
            return &row;
    return nullptr;
}

// Tries a value without applying it: 1 accepted, 0 refused with the reason in *why, -1 for an
// unknown key, where *why is left alone. For HOP_LIMIT, "50" gives 1 and "1001" gives 0.
int check_host_setting(const std::string &key, const std::string &value, std::string *why)
{
    const HostSettingRow *row = find_host_setting(key);
    if (!row)
        return -1;
    // The readers store what they accept, so they get a throwaway object and the settings in use
    // stay unchanged.
    HostSettings scratch;
    // why must point to a string, because the readers write their reason through it without
    // testing for null.
    return row->read(value, &scratch, why) ? 1 : 0;
}

} // namespace tolvane::host
