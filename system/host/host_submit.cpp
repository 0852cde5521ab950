/*
 * host_submit.cpp - putting new messages into the queue: queue_message (data
 * file written and fsynced, then the envelope committed), the drafts that the
 * module builds with job_create / job_set_field / job_submit / job_discard, and
 * the command `tolvane submit` (sendmail-compatible -f, -t, -i).
 *
 * Serves host_cli.cpp, host_jobs.cpp (reports) and the module (transcripts).
 * queue_message gives the new id or 0 with a reason; cmd_submit the exit status
 * (0 only once the message is durable, 2 bad input, 1 the queue failed).
 */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

#include "platform/baselib.h"
#include "system/host/host.h"

// Two routes lead to one durable write. Module drafts live in a map shared between threads under a
// mutex: a handle is created, filled field by field, submitted as often as wanted, then discarded.
// The command line route reads a whole message from a stream, finds its headers, and derives
// recipients and sender from arguments or from those headers. Both end in queue_message, which
// refuses to work unless the store is already open; cmd_submit opens and closes it itself, while
// the draft route relies on its caller having done so.
static const size_t MESSAGE_MAX = 64u * 1024 * 1024;

/* queue_message - data into a new file of base/queue/data, durable, then the
 * envelope. */
int64_t queue_message(const std::string &sender, const std::vector<std::string> &recipients,
                      const std::string &data, int kind, std::string *error,
                      const std::vector<int64_t> *reported, const std::vector<int64_t> *warned)
{
    // Shared by all threads of the process, so two messages queued in the same second by the same
    // process still get different file names.
    static std::atomic<unsigned> serial{0};
    if (!store_is_open()) {
        *error = "the queue store is not open";
        return 0;
    }
    // Both refusals come before a file is created, so they leave nothing to clean up.
    if (recipients.empty()) {
        *error = "no recipients";
        return 0;
    }
    char name[96];
    // The name is relative to the queue directory, and this short form is what goes into the
    // envelope; only the file calls here use the full path.
    snprintf(name, sizeof name, "data/%lld-%d-%u-%ld.msg", (long long)now_seconds(), (int)getpid(),
             serial.fetch_add(1), (long)(random() & 0xffffff));
    std::string path = store_queue_dir() + "/" + name;
    // O_EXCL makes a name collision an error instead of overwriting the data of another queued
    // message. Mode 0600 keeps mail readable by its owner only.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + strerror(errno);
        return 0;
    }
    const char *p = data.data();
    size_t left = data.size();
    bool ok = true;
    // write may take only part of the data, so the pointer and the remainder advance by what was
    // accepted. An interrupted call is repeated with ok still true. Empty data skips the loop and
    // yields an empty file.
    while (left > 0 && ok) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok) {
            p += n;
            left -= (size_t)n;
        }
    }
    // The order matters: contents first, then the directory entry, and the envelope only after
    // both. A crash in between can leave a data file without an envelope, but not an envelope
    // whose data was never flushed.
    ok = ok && fsync(fd) == 0;
    // close stands on the left of && so that it runs even after a failed write; swapped, the
    // descriptor would leak on that path.
    ok = close(fd) == 0 && ok;
    ok = ok && fsync_directory(path);
    if (!ok) {
        *error = "cannot write " + path + ": " + strerror(errno);
        unlink(path.c_str());
        return 0;
    }
    int64_t id = store_insert_job(sender, name, (int64_t)data.size(), recipients, kind, error,
                                  reported, warned);
    // Without an envelope nothing refers to the data file, so it is removed again.
    if (!id)
        unlink(path.c_str());
    return id;
}

/* ---- drafts of the module ---- */

struct Draft {
    std::vector<std::string> recipients;
    std::string subject;
    // Only the path is kept; the file is read at submit time, so it must still exist then and its
    // content at that moment is what gets sent.
    std::string body_file;
    intptr_t flags = 0;
};
// Guards both the map and the serial below; hold it for every access to either.
static std::mutex g_drafts_mutex;
static std::map<JobHandle, Draft> g_drafts;
static uint32_t g_draft_serial = 0;

/* host_job_create - a new, empty draft. */
JobHandle TV_CDECL host_job_create(int32_t a, int32_t b)
{
    std::lock_guard<std::mutex> guard(g_drafts_mutex);
    // The serial runs from 1 to 0x7fffffff and then starts again at 1, skipping 0.
    g_draft_serial = (g_draft_serial + 1) & 0x7fffffffu;
    if (g_draft_serial == 0)
        g_draft_serial = 1;
    // The top bit marks a draft: the first handle is 0x80000001. This keeps draft handles apart
    // from queue ids below 0x80000000, which host_job_submit returns in the same type.
    JobHandle h = 0x80000000u | g_draft_serial;
    g_drafts[h] = Draft();
    return h;
}

/* host_job_discard - forget a draft. */
int TV_CDECL host_job_discard(JobHandle job)
{
    std::lock_guard<std::mutex> guard(g_drafts_mutex);
    // Gives 0 for an unknown or already discarded handle. A job queued from the draft is
    // unaffected, since it has its own data file.
    return g_drafts.erase(job) ? 1 : 0;
}

/* one_line - a header value without line breaks or control characters. */
static std::string one_line(const char *text, size_t max)
{
    // Each control byte becomes one space, so "Hi\r\nBcc: x" turns into "Hi  Bcc: x" and text from
    // the module cannot start a header line of its own. Bytes above 127 pass unchanged. The limit
    // counts bytes before trimming.
    std::string out;
    for (size_t i = 0; text[i] && out.size() < max; i++) {
        unsigned char c = (unsigned char)text[i];
        out += (c < ' ' || c == 127) ? ' ' : (char)c;
    }
    return trim(out);
}

/* host_job_set_field - 1 adds a recipient, 2 the subject, 5 the body file,
 * 9 the flags; 0 for another field or a recipient that does not parse. */
int TV_CDECL host_job_set_field(JobHandle job, int32_t field, intptr_t value)
{
    std::lock_guard<std::mutex> guard(g_drafts_mutex);
    auto it = g_drafts.find(job);
    if (it == g_drafts.end())
        return 0;
    // For fields 1, 2 and 5 the value is a pointer to a C string, which is copied into the draft,
    // so the caller may release it afterwards. For field 9 it is the number itself and must not be
    // dereferenced.
    const char *text = (const char *)value;
    try {
        switch (field) {
        case JOB_FIELD_RECIPIENT: {
            if (!text)
                return 0;
            std::string bare = bare_address(text), why;
            if (!valid_mailbox(bare, &why))
                return 0;
            it->second.recipients.push_back(bare);
            return 1;
        }
        case JOB_FIELD_SUBJECT:
            if (!text)
                return 0;
            it->second.subject = one_line(text, 500);
            return 1;
        case JOB_FIELD_BODY_FILE:
            if (!text)
                return 0;
            it->second.body_file = text;
            return 1;
        case JOB_FIELD_FLAGS:
            it->second.flags = value;
            return 1;
        default:
            return 0;
        }
    } catch (...) {
        // Exceptions such as a failed allocation end here as a plain 0 instead of crossing into
        // the module that called.
        return 0;
    }
}

/* host_job_submit - queue the draft as a message from the mail system (null
 * envelope sender); the queued job's handle, or 0. The draft stays until
 * job_discard. */
JobHandle TV_CDECL host_job_submit(JobHandle job, int32_t zero)
{
    Draft d;
    {
        std::lock_guard<std::mutex> guard(g_drafts_mutex);
        auto it = g_drafts.find(job);
        if (it == g_drafts.end())
            return 0;
        // Work continues on a copy, so the mutex is not held while the body is read and the
        // message is flushed to disk. Changes to the draft or its discard during that time do not
        // affect this submission.
        d = it->second;
    }
    try {
        std::string body;
        // A draft needs at least one recipient and a readable body file; the subject may be empty,
        // and so may the file. The size limit applies to the body alone, before the headers are
        // added.
        if (d.recipients.empty() || d.body_file.empty() || !read_file(d.body_file, &body) ||
            body.size() > MESSAGE_MAX)
            return 0;
        std::string myname = g_settings.myname.empty() ? "localhost" : g_settings.myname;
        std::string from =
            g_settings.postmaster.empty() ? "postmaster@" + myname : g_settings.postmaster;
        int64_t now = now_seconds();
        std::string message = "From: Mail Delivery System <" + from + ">\n";
        message += "To: ";
        // Two recipients give "To: <a@x>, <b@y>".
        for (size_t i = 0; i < d.recipients.size(); i++)
            message += (i ? ", <" : "<") + d.recipients[i] + ">";
        message += "\nSubject: " + d.subject + "\n";
        message += "Date: " + rfc5322_date(now) + "\n";
        // The handle without its top bit tells apart drafts submitted within the same second:
        // 0x80000003 contributes "3".
        message += "Message-ID: <" + std::to_string(now) + "." + std::to_string(getpid()) + "." +
                   std::to_string(job & 0x7fffffffu) + "@" + myname + ">\n";
        message += "Auto-Submitted: auto-generated\n";
        // The second line break at the end is the empty line that separates headers from body.
        message += "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
                   "Content-Transfer-Encoding: 8bit\n\n";
        message += body;
        if (!body.empty() && body.back() != '\n')
            message += "\n";
        std::string error;
        // With the null sender, a failed delivery of this report has no address to send a further
        // report to, which prevents loops.
        int64_t id = queue_message("<>", d.recipients, message, JOB_KIND_REPORT, &error);
        if (!id) {
            host_log_line("cannot queue a message of the module: %s", error.c_str());
            return 0;
        }
        host_log_line("job %s queued by the module to %s", job_id_text(id).c_str(),
                      d.recipients[0].c_str());
        return (JobHandle)id;
    } catch (...) {
        return 0;
    }
}

/* ---- tolvane submit ---- */

/* header_end - the index just after the empty line that ends the headers
 * (the size when there is none). */
static size_t header_end(const std::string &m)
{
    // Both "\n" and "\r\n" count as an empty line. For "To: a\n\nHi" the first line ends at 5, the
    // empty one is found at 6, and the result is 7, where "Hi" starts.
    size_t pos = 0;
    while (pos < m.size()) {
        size_t end = m.find('\n', pos);
        size_t line_end = end == std::string::npos ? m.size() : end;
        size_t len = line_end - pos;
        if (len == 0 || (len == 1 && m[pos] == '\r'))
            return end == std::string::npos ? m.size() : end + 1;
        if (end == std::string::npos)
            return m.size();
        pos = end + 1;
    }
    return m.size();
}

// The range includes begin and excludes end. It covers the field's line end and its folded lines,
// so cutting these bytes removes the field completely.
struct Header {
    std::string name;          /* as written */
    std::string value;         /* folds joined, without line ends */
    size_t begin = 0, end = 0; /* bytes of the message it covers */
};

/* parse_headers - the header fields of the block ending at limit. */
static std::vector<Header> parse_headers(const std::string &m, size_t limit)
{
    std::vector<Header> out;
    size_t pos = 0;
    while (pos < limit) {
        size_t end = m.find('\n', pos);
        // The end of a field never passes limit, even when the last line has no line break.
        size_t next = end == std::string::npos || end + 1 > limit ? limit : end + 1;
        std::string line = m.substr(pos, next - pos);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.empty())
            break;
        // A line starting with a space or tab continues the previous field. "To: a@x,\n b@y\n"
        // becomes one field with the value "a@x, b@y" and the range 0 to 14; without extending
        // end, a cut would leave the second line behind.
        if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
            out.back().value += " " + trim(line);
            out.back().end = next;
        } else {
            Header h;
            size_t colon = line.find(':');
            // A line without a colon still becomes a field, with the whole line as its name and an
            // empty value.
            h.name = trim(colon == std::string::npos ? line : line.substr(0, colon));
            h.value = colon == std::string::npos ? "" : trim(line.substr(colon + 1));
            h.begin = pos;
            h.end = next;
            out.push_back(h);
        }
        pos = next;
    }
    return out;
}

/* fail - one line on standard error, the exit status back. */
static int fail(int status, const std::string &text)
{
    fprintf(stderr, "tolvane submit: %s\n", text.c_str());
    return status;
}

/* cmd_submit - queue the message on in for the recipients of the arguments and,
 * with -t, of its To, Cc and Bcc headers. */
int cmd_submit(const std::string &base, int argc, char **argv, FILE *in)
{
    std::string sender;
    bool have_sender = false, from_headers = false, ignore_dots = false;
    std::vector<std::string> given;
    bool options_done = false;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (!options_done && a == "--") {
            // Everything after "--" is taken as a recipient, even when it starts with a dash.
            options_done = true;
        } else if (!options_done && a.rfind("-f", 0) == 0) {
            // Accepts both "-fann@x" and "-f ann@x"; the second form consumes the next argument
            // whatever it looks like.
            if (a.size() > 2) {
                sender = a.substr(2);
            } else if (i + 1 < argc) {
                sender = argv[++i];
            } else {
                return fail(2, "-f needs a sender address");
            }
            have_sender = true;
        } else if (!options_done && a == "-t") {
            from_headers = true;
        } else if (!options_done && (a == "-i" || a == "-oi")) {
            // A lone "-" does not reach the unknown option error, because that test needs more
            // than one character; it is treated as a recipient.
            ignore_dots = true;
        } else if (!options_done && a.size() > 1 && a[0] == '-') {
            return fail(2, "unknown option '" + a + "' (see tolvane submit --help)");
        } else {
            given.push_back(a);
        }
    }

    /* the message, up to EOF (or a line of one dot without -i) */
    std::string message;
    {
        std::string line;
        int c;
        while ((c = getc(in)) != EOF) {
            line += (char)c;
            if (c != '\n')
                continue;
            if (!ignore_dots && (line == ".\n" || line == ".\r\n")) {
                // Clearing matters: the code after the loop appends whatever is left in line, and
                // ".\n" would otherwise end up in the message.
                line.clear();
                break;
            }
            message += line;
            line.clear();
            if (message.size() > MESSAGE_MAX)
                return fail(2, "message larger than 64 MiB");
        }
        // Handles a last line without a line break. A single dot there also ends the message
        // unless -i was given.
        if (!line.empty() && !(!ignore_dots && line == "."))
            message += line;
        // getc returns EOF for a read error as well as for the end of input; without this test a
        // truncated message would be queued as complete.
        if (ferror(in))
            return fail(1, "cannot read the message from standard input");
    }

    size_t limit = header_end(message);
    std::vector<Header> headers = parse_headers(message, limit);

    std::vector<std::string> recipients;
    std::string why;
    for (const std::string &g : given) {
        // One argument may hold several addresses, and a single bad one rejects the whole
        // submission.
        for (const std::string &item : split_addresses(g)) {
            std::string bare = bare_address(item);
            if (!valid_mailbox(bare, &why))
                return fail(2, "recipient '" + item + "' does not parse: " + why);
            recipients.push_back(bare);
        }
    }
    // Header recipients are added to those from the arguments, not used instead of them. Without
    // -t the headers are left unedited.
    if (from_headers) {
        std::string kept;
        size_t copied = 0;
        for (const Header &h : headers) {
            bool bcc = iequals(h.name, "Bcc");
            if (bcc || iequals(h.name, "To") || iequals(h.name, "Cc")) {
                for (const std::string &item : split_addresses(h.value)) {
                    std::string bare = bare_address(item);
                    if (!valid_mailbox(bare, &why))
                        return fail(2, h.name + " address '" + item + "' does not parse: " + why);
                    recipients.push_back(bare);
                }
            }
            if (bcc) {
                // Copies the text between the previous cut and this field. For "To: a@x\nBcc:
                // b@y\n\nHi\n" it keeps bytes 0 to 8, sets copied to 17, and the tail from 17 is
                // added after the loop. The offsets refer to the original text, so message must
                // not change until the loop is done.
                kept += message.substr(copied, h.begin - copied);
                copied = h.end;
            }
        }
        // copied is still 0 when no Bcc field was found, and the message then stays as read. After
        // this replacement the header offsets no longer match; only names and values may be used
        // below.
        if (copied > 0) {
            kept += message.substr(copied);
            message = kept;
        }
    }
    /* the same mailbox once */
    std::vector<std::string> unique;
    // Case is ignored for the whole address, so "Ann@x" and "ann@x" count as one and the first
    // spelling wins. Arguments come before headers in that order.
    for (const std::string &r : recipients) {
        bool seen = false;
        for (const std::string &u : unique)
            seen = seen || iequals(u, r);
        if (!seen)
            unique.push_back(r);
    }
    if (unique.empty())
        return fail(2, "no recipients: give them as arguments or use -t");

    if (have_sender) {
        std::string t = trim(sender);
        // An explicit empty sender or "<>" selects the null envelope sender and is exempt from the
        // mailbox check.
        if (t.empty() || t == "<>") {
            sender = "<>";
        } else {
            std::string bare = bare_address(t);
            if (!valid_mailbox(bare, &why))
                return fail(2, "sender '" + t + "' does not parse: " + why);
            sender = bare;
        }
    } else {
        // Only the first From field counts, and of several addresses in it only the first.
        for (const Header &h : headers) {
            if (iequals(h.name, "From")) {
                std::vector<std::string> items = split_addresses(h.value);
                if (!items.empty())
                    sender = bare_address(items[0]);
                break;
            }
        }
        if (sender.empty())
            return fail(2, "no sender: give -f or a From: header");
        if (!valid_mailbox(sender, &why))
            return fail(2, "sender '" + sender + "' of the From: header does not parse: " + why);
    }

    std::string error;
    // The store is opened only after all input has been checked, so bad input ends with status 2
    // without touching the queue.
    if (!store_open(base, &error))
        return fail(1, error);
    int64_t id = queue_message(sender, unique, message, JOB_KIND_MESSAGE, &error);
    // Closed before the result is examined, so the success and failure paths both release the
    // store.
    store_close();
    if (!id)
        return fail(1, "the message was not queued: " + error);
    return 0;
}
