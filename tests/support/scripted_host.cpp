/*
 * scripted_host.cpp - the in-memory host of the module's unit tests: every
 * HostInterface entry the module calls, over the jobs, recipients and message
 * lines a test sets up in scripted_host(). See scripted_host.h.
 */
#include "tests/support/scripted_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/host_interface.h"
#include "platform/baselib.h"

namespace {

// Plays the host behind the module's calls from one in-memory ScriptedHost. scripted_host_reset
// makes that object with a temporary folder, fills its function table and points g_host at it, so
// calls through the table land in the sh_ functions. These find a job or a created message by its
// handle, answer from what the test set up and record what was asked, under the host's mutex where
// they touch shared state. The table entries use g_scripted unchecked, so scripted_host or
// scripted_host_reset must run before the module does.
ScriptedHost *g_scripted = nullptr;

using Lock = std::lock_guard<std::recursive_mutex>;

// Jobs set up by the test have the handles 1, 2, 3 and so on; created messages use these two
// higher ranges. The message at queued[2] is 0x10002 after job_create and 0x20002 after
// job_submit.
constexpr JobHandle kCreatedBase = 0x10000; /* handles of job_create */
constexpr JobHandle kQueuedBase = 0x20000;  /* handles job_submit gives */

/* copy_limited - at most limit characters of text and a NUL into out. */
void copy_limited(char *out, const std::string &text, int32_t limit)
{
    // A negative limit counts as 0. The NUL comes on top of the limit, so out must have room for
    // limit + 1 bytes.
    if (limit < 0)
        limit = 0;
    size_t n = text.size() < static_cast<size_t>(limit) ? text.size() : static_cast<size_t>(limit);
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

std::string trim(const std::string &text)
{
    size_t b = 0, e = text.size();
    // isspace is undefined for negative values, which a plain char above 0x7f may be; hence the
    // cast.
    while (b < e && isspace(static_cast<unsigned char>(text[b])))
        b++;
    while (e > b && isspace(static_cast<unsigned char>(text[e - 1])))
        e--;
    return text.substr(b, e - b);
}

ScriptedJob *find_job(JobHandle job)
{
    // Handle 1 is jobs[0], and 0 stands for no job. The caller holds the mutex.
    if (job == 0 || job > g_scripted->jobs.size())
        return nullptr;
    return &g_scripted->jobs[job - 1];
}

ScriptedQueuedMessage *find_created(JobHandle job)
{
    // The upper range is tested first because its handles also lie above kCreatedBase. Both
    // handles of a message lead to the same entry, so it can still be closed or unlocked after
    // submission.
    if (job >= kQueuedBase && job - kQueuedBase < g_scripted->queued.size())
        return &g_scripted->queued[job - kQueuedBase];
    if (job >= kCreatedBase && job - kCreatedBase < g_scripted->queued.size())
        return &g_scripted->queued[job - kCreatedBase];
    return nullptr;
}

void fill_info(const ScriptedJob &job, JobInfo *info)
{
    memset(info, 0, sizeof *info);
    // The record borrows the job's own strings; sender and recipient are good only while those
    // strings stay unchanged.
    info->sender = job.sender.c_str();
    // Before a recipient has been taken in hand the record shows the first one.
    int index = job.in_hand >= 0 ? job.in_hand : 0;
    if (!job.recipients.empty()) {
        const ScriptedRecipient &r = job.recipients[static_cast<size_t>(index)];
        info->recipient = r.address.c_str();
        info->attempts = r.attempts;
        for (int i = 0; i < 4; i++)
            copy_limited(info->server[i], r.servers[i], JOBINFO_SERVER_SIZE - 1);
    } else {
        info->recipient = "";
    }
    int32_t size = job.size;
    // A negative size asks for the real one, the sum of the line lengths; a test can set another
    // value to make the host report a size that differs from the data.
    if (size < 0) {
        size = 0;
        for (const std::string &line : job.lines)
            size += static_cast<int32_t>(line.size());
    }
    info->size = size;
    // The shortfall lets a test report fewer bytes than were read: 100 read with a shortfall of 30
    // gives 70, and the result never drops below 0.
    int32_t read = job.bytes_read - job.bytes_read_shortfall;
    info->bytes_read = read < 0 ? 0 : read;
    copy_limited(info->job_id, job.id, JOBINFO_JOB_ID_SIZE - 1);
}

/* ---- the entries ----------------------------------------------------------- */

intptr_t TV_CDECL sh_get_host_value(int32_t kind)
{
    Lock lock(g_scripted->mutex);
    if (kind == HOST_VALUE_LOCAL_DOMAIN)
        return reinterpret_cast<intptr_t>(g_scripted->local_domain.c_str());
    return 0;
}

// Takes the bare address out of a header form: both "Ann <a@x>" and "a@x (Ann)" give "a@x". The
// result is 1 when any text is left, else 0.
int TV_CDECL sh_parse_address(char *out, const char *text, int32_t limit)
{
    std::string t = text ? text : "";
    size_t open = t.find('<');
    std::string bare;
    if (open != std::string::npos) {
        size_t close = t.find('>', open);
        // Without a closing bracket the rest of the text counts as the address.
        bare =
            t.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        // The null address stays visible as "<>", so it is not mistaken for a text without an
        // address.
        if (bare.empty() && close != std::string::npos)
            bare = "<>";
    } else {
        std::string no_comment;
        int depth = 0;
        // Comments may nest, so a depth is counted. A closing parenthesis without an opening one
        // is kept as ordinary text.
        for (char c : t) {
            if (c == '(')
                depth++;
            else if (c == ')' && depth > 0)
                depth--;
            else if (depth == 0)
                no_comment += c;
        }
        bare = trim(no_comment);
    }
    bare = trim(bare);
    copy_limited(out, bare, limit);
    return out[0] != '\0';
}

// The state is the offset at which the next call starts, 0 at first. For "a@x, ,b@y" the calls
// give "a@x" and 4, then "b@y" and 9, the blank entry being skipped. The end shows as an empty
// out, not in the returned number.
intptr_t TV_CDECL sh_next_address(char *out, const char *list, intptr_t state)
{
    std::string t = list ? list : "";
    size_t pos = static_cast<size_t>(state);
    out[0] = '\0';
    while (pos < t.size()) {
        bool quoted = false;
        int angle = 0, paren = 0;
        size_t start = pos;
        // Only a comma outside quotes, angle brackets and comments separates entries, so "Doe,
        // Ann" <a@x> stays whole.
        for (; pos < t.size(); pos++) {
            char c = t[pos];
            if (c == '"')
                quoted = !quoted;
            else if (!quoted && c == '<')
                angle++;
            else if (!quoted && c == '>' && angle > 0)
                angle--;
            else if (!quoted && c == '(')
                paren++;
            else if (!quoted && c == ')' && paren > 0)
                paren--;
            else if (!quoted && angle == 0 && paren == 0 && c == ',')
                break;
        }
        std::string piece = trim(t.substr(start, pos - start));
        if (pos < t.size())
            pos++; /* the comma */
        if (!piece.empty()) {
            copy_limited(out, piece, HOST_ADDRESS_TEXT_SIZE - 1);
            return static_cast<intptr_t>(pos);
        }
    }
    return static_cast<intptr_t>(pos);
}

// Takes the text before the bracket or, without a bracket, the text from the first opening to the
// last closing parenthesis. It returns 1 even when no name is found; out is then empty.
int TV_CDECL sh_parse_full_name(char *out, const char *text, int32_t limit)
{
    std::string t = text ? text : "";
    std::string name;
    size_t open = t.find('<');
    if (open != std::string::npos) {
        name = trim(t.substr(0, open));
        // The length check keeps a single quote character from counting as both the opening and
        // the closing one.
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
            name = name.substr(1, name.size() - 2);
    } else {
        size_t p = t.find('(');
        size_t q = t.rfind(')');
        if (p != std::string::npos && q != std::string::npos && q > p)
            name = trim(t.substr(p + 1, q - p - 1));
    }
    copy_limited(out, name, limit);
    return 1;
}

int TV_CDECL sh_get_timestamp(DateTimeRecord *record)
{
    Lock lock(g_scripted->mutex);
    *record = g_scripted->now;
    return 1;
}

int TV_CDECL sh_merge_config_section(const char *section, const char *file)
{
    Lock lock(g_scripted->mutex);
    // The content is read now, so a test can still see it after the module has removed the file.
    g_scripted->merges.emplace_back(section ? section : "", scripted_read_file(file ? file : ""));
    return 1;
}

/* The search state keeps the kind in its top byte and the next index below it
 * (job_get_info may overwrite the record behind it). */
JobHandle find_from(JobSearch *search)
{
    int kind = (search->state >> 24) & 0xff;
    // A state of 0x02000003 means kind 2 with the first three jobs passed, so the search goes on
    // at jobs[3].
    for (size_t i = static_cast<size_t>(search->state & 0xffffff); i < g_scripted->jobs.size();
         i++) {
        ScriptedJob &job = g_scripted->jobs[i];
        // Opening a job sets taken, which hides it from later searches.
        if (job.kind == kind && !job.taken) {
            search->state = (kind << 24) | static_cast<int32_t>(i + 1);
            return job.handle;
        }
    }
    // Parking the index at the end makes later calls return 0 until further jobs are added.
    search->state = (kind << 24) | static_cast<int32_t>(g_scripted->jobs.size());
    return 0;
}

JobHandle TV_CDECL sh_job_find_first(int32_t, int32_t kind, JobSearch *search)
{
    Lock lock(g_scripted->mutex);
    // The index starts at 0, and the kind is cut to the eight bits that the state can hold.
    search->state = (kind & 0xff) << 24;
    return find_from(search);
}

JobHandle TV_CDECL sh_job_find_next(JobSearch *search)
{
    Lock lock(g_scripted->mutex);
    return find_from(search);
}

int TV_CDECL sh_job_find_end(JobSearch *)
{
    return 1;
}

int TV_CDECL sh_job_open(JobHandle handle)
{
    Lock lock(g_scripted->mutex);
    ScriptedJob *job = find_job(handle);
    // A refused open changes no counter and leaves the job free to be found again.
    if (!job || job->refuse_open)
        return 0;
    job->opened++;
    // Neither close nor unlock clears this mark, so a job once opened is not offered again.
    job->taken = true;
    return 1;
}

int TV_CDECL sh_job_close(JobHandle handle)
{
    Lock lock(g_scripted->mutex);
    // The same entry closes created messages and set-up jobs. The handle ranges lie apart, so
    // trying the messages first cannot hide a job with a small handle.
    if (ScriptedQueuedMessage *m = find_created(handle)) {
        m->closed = true;
        return 1;
    }
    ScriptedJob *job = find_job(handle);
    if (!job)
        return 0;
    job->closed++;
    return 1;
}

int TV_CDECL sh_job_unlock(JobHandle handle)
{
    Lock lock(g_scripted->mutex);
    if (ScriptedQueuedMessage *m = find_created(handle)) {
        m->unlocked = true;
        return 1;
    }
    ScriptedJob *job = find_job(handle);
    if (!job)
        return 0;
    job->unlocked++;
    return 1;
}

int TV_CDECL sh_job_rewind(JobHandle handle, int32_t what)
{
    Lock lock(g_scripted->mutex);
    ScriptedJob *job = find_job(handle);
    if (!job)
        return 0;
    if (what == JOB_REWIND_RECIPIENTS) {
        // Only the position goes back. The recipients keep their statuses, so a following pass
        // over pending ones still skips those already settled.
        job->cursor = 0;
        job->in_hand = -1;
        job->rewinds_recipients++;
    } else if (what == JOB_REWIND_DATA) {
        job->data_line = 0;
        job->data_offset = 0;
        // The byte count starts again with the data; otherwise a second pass would report the
        // bytes of both.
        job->bytes_read = 0;
        job->rewinds_data++;
    }
    return 1;
}

int TV_CDECL sh_job_mark_busy(JobHandle handle)
{
    Lock lock(g_scripted->mutex);
    ScriptedJob *job = find_job(handle);
    if (!job)
        return 0;
    job->marked_busy++;
    return 1;
}

int TV_CDECL sh_job_defer(JobHandle handle, int32_t)
{
    Lock lock(g_scripted->mutex);
    ScriptedJob *job = find_job(handle);
    if (!job)
        return 0;
    job->deferred++;
    return 1;
}

int TV_CDECL sh_job_get_info(JobHandle handle, JobInfo *info)
{
    Lock lock(g_scripted->mutex);
    ScriptedJob *job = find_job(handle);
    if (!job)
        return 0;
    fill_info(*job, info);
    return 1;
}

// Returns the next piece of the message and its length, or 0 at the end. A line longer than the
// buffer comes in parts: "abcdef" with size 4 gives "abc", then "def".
int TV_CDECL sh_job_read_line(JobHandle handle, char *buffer, int32_t size)
{
    Lock lock(g_scripted->mutex);
    ScriptedJob *job = find_job(handle);
    // Below two bytes there is no room for a character and the NUL, and the reading would never
    // advance.
    if (!job || size < 2)
        return 0;
    // Finished lines are passed here, and empty strings with them, since returning their length of
    // 0 would look like the end of the message.
    while (job->data_line < job->lines.size() &&
           job->data_offset >= job->lines[job->data_line].size()) {
        job->data_line++;
        job->data_offset = 0;
    }
    if (job->data_line >= job->lines.size())
        return 0;
    const std::string &line = job->lines[job->data_line];
    size_t left = line.size() - job->data_offset;
    size_t n = left < static_cast<size_t>(size - 1) ? left : static_cast<size_t>(size - 1);
    memcpy(buffer, line.data() + job->data_offset, n);
    buffer[n] = '\0';
    job->data_offset += n;
    job->bytes_read += static_cast<int32_t>(n);
    return static_cast<int>(n);
}

int TV_CDECL sh_job_next_recipient(JobHandle handle, int32_t pending_only, JobInfo *info)
{
    Lock lock(g_scripted->mutex);
    ScriptedJob *job = find_job(handle);
    if (!job)
        return 0;
    for (size_t i = static_cast<size_t>(job->cursor); i < job->recipients.size(); i++) {
        // Status 0 means pending. Without pending_only every remaining recipient is offered,
        // settled or not.
        if (pending_only && job->recipients[i].status != 0)
            continue;
        // in_hand must be set before fill_info, which describes the recipient it points at.
        job->in_hand = static_cast<int>(i);
        job->cursor = static_cast<int>(i + 1);
        fill_info(*job, info);
        return 1;
    }
    // in_hand stays on the last recipient at the end of the list, so a status or note given now
    // still goes to that one.
    job->cursor = static_cast<int>(job->recipients.size());
    return 0;
}

int TV_CDECL sh_job_set_recipient_status(JobHandle handle, int32_t status, int32_t)
{
    Lock lock(g_scripted->mutex);
    ScriptedJob *job = find_job(handle);
    // A status needs a recipient in hand; after a rewind the module has to fetch one first.
    if (!job || job->in_hand < 0)
        return 0;
    ScriptedRecipient &r = job->recipients[static_cast<size_t>(job->in_hand)];
    r.status = status;
    // status holds the latest value and statuses the whole sequence, so a test can check the steps
    // in between.
    r.statuses.push_back(status);
    return 1;
}

int TV_CDECL sh_resolver_callback(JobHandle handle, const char *, int32_t count,
                                  const char (*servers)[JOBINFO_SERVER_SIZE])
{
    Lock lock(g_scripted->mutex);
    ScriptedJob *job = find_job(handle);
    if (!job || job->in_hand < 0)
        return 0;
    ScriptedRecipient &r = job->recipients[static_cast<size_t>(job->in_hand)];
    // All four slots are written, so no server of an earlier call remains; entries beyond the
    // fourth are ignored. sh_job_get_info later hands these names back.
    for (int i = 0; i < 4; i++) {
        if (i < count) {
            char text[JOBINFO_SERVER_SIZE];
            memcpy(text, servers[i], JOBINFO_SERVER_SIZE);
            // The last byte is forced to NUL, so a record filled to its end is cut rather than
            // read past.
            text[JOBINFO_SERVER_SIZE - 1] = '\0';
            r.servers[i] = text;
        } else {
            r.servers[i] = "000.0.0.0";
        }
    }
    return 1;
}

int TV_CDECL sh_job_add_diagnostic(JobHandle handle, int32_t kind, const char *line)
{
    Lock lock(g_scripted->mutex);
    ScriptedJob *job = find_job(handle);
    if (!job)
        return 0;
    job->diagnostics.emplace_back(kind, line ? line : "");
    // A recipient's note is kept twice, in the job's full sequence and with the recipient in hand;
    // with none in hand only the job gets it.
    if (kind == NOTE_RECIPIENT && job->in_hand >= 0)
        job->recipients[static_cast<size_t>(job->in_hand)].notes.emplace_back(line ? line : "");
    return 1;
}

intptr_t TV_CDECL sh_host_service(int32_t service, intptr_t arg, intptr_t)
{
    Lock lock(g_scripted->mutex);
    if (service == HOST_SERVICE_TEMP_NAME) {
        char *out = reinterpret_cast<char *>(arg);
        // The counter rises before use, so the first name ends in st1.tmp. The tmp folder is the
        // one scripted_host_reset makes.
        std::string path =
            g_scripted->base_dir + "/tmp/st" + std::to_string(++g_scripted->temp_counter) + ".tmp";
        // The file is created along with its name, so the module gets a path that exists and is
        // writable.
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0) {
            out[0] = '\0';
            return 0;
        }
        close(fd);
        copy_limited(out, path, TV_PATH_MAX - 1);
        return 1;
    }
    // Other services report success and do nothing.
    return 1;
}

int TV_CDECL sh_format_date(int32_t, char *out, const DateTimeRecord *)
{
    Lock lock(g_scripted->mutex);
    // The record is ignored: each date reads as the test's fixed text, so generated messages can
    // be compared exactly.
    copy_limited(out, g_scripted->fixed_date, HOST_DATE_TEXT_SIZE - 1);
    return 1;
}

char *TV_CDECL sh_current_date_text(char *buffer)
{
    Lock lock(g_scripted->mutex);
    copy_limited(buffer, g_scripted->fixed_date, HOST_DATE_TEXT_SIZE - 1);
    return buffer;
}

JobHandle TV_CDECL sh_job_create(int32_t, int32_t)
{
    Lock lock(g_scripted->mutex);
    if (g_scripted->job_create_fails)
        return 0;
    g_scripted->queued.emplace_back();
    // The handle carries the new message's index, so the first one is 0x10000.
    return kCreatedBase + static_cast<JobHandle>(g_scripted->queued.size() - 1);
}

int TV_CDECL sh_job_discard(JobHandle handle)
{
    Lock lock(g_scripted->mutex);
    ScriptedQueuedMessage *m = find_created(handle);
    if (!m)
        return 0;
    // The entry is only marked. Erasing it would shift the indexes that the other handles stand
    // for.
    m->discarded = true;
    return 1;
}

int TV_CDECL sh_job_set_field(JobHandle handle, int32_t field, intptr_t value)
{
    Lock lock(g_scripted->mutex);
    ScriptedQueuedMessage *m = find_created(handle);
    if (!m)
        return 0;
    // Only the flags field is a number; any other value is taken as a pointer to text, and a null
    // one reads as empty.
    if (field == JOB_FIELD_FLAGS)
        m->field9 = value;
    else
        m->fields[field] = value ? reinterpret_cast<const char *>(value) : "";
    return 1;
}

JobHandle TV_CDECL sh_job_submit(JobHandle handle, int32_t)
{
    Lock lock(g_scripted->mutex);
    ScriptedQueuedMessage *m = find_created(handle);
    // A refusal leaves the message unsubmitted and its body unread.
    if (!m || g_scripted->job_submit_fails)
        return 0;
    m->submitted = true;
    // The body is read at this moment, so the test can check it even if the module deletes the
    // file afterwards.
    m->body = scripted_read_file(m->fields[JOB_FIELD_BODY_FILE]);
    // The index carries over between the ranges: 0x10002 comes back as 0x20002. The handle must be
    // one from job_create.
    return kQueuedBase + (handle - kCreatedBase);
}

intptr_t TV_CDECL sh_stats_create_set(const char *name)
{
    Lock lock(g_scripted->mutex);
    g_scripted->stats_set_name = name ? name : "";
    return 1;
}

int TV_CDECL sh_stats_add_counter(intptr_t, const char *label, int32_t id, int32_t first,
                                  int32_t third, int32_t second)
{
    Lock lock(g_scripted->mutex);
    // The last two numbers arrive as third, then second, and are stored in that order; swapping
    // them would break the tests' comparison with the call.
    g_scripted->counters.push_back({label ? label : "", id, first, third, second});
    return 1;
}

int TV_CDECL sh_stats_add(intptr_t, int32_t id, int32_t amount)
{
    Lock lock(g_scripted->mutex);
    // A counter that was never touched starts at 0 here.
    g_scripted->stats[id] += amount;
    return 1;
}

// Packs the walk into one number: recipient index 2 in hand with the cursor at 3 gives 0x30003.
// The added 1 turns "none in hand", -1, into 0. The cursor has 16 bits, so a job must have fewer
// than 65536 recipients.
intptr_t TV_CDECL sh_job_save_recipient_position(JobHandle handle, int32_t)
{
    Lock lock(g_scripted->mutex);
    ScriptedJob *job = find_job(handle);
    if (!job)
        return 0;
    return (static_cast<intptr_t>(job->in_hand + 1) << 16) | job->cursor;
}

int TV_CDECL sh_job_restore_recipient_position(JobHandle handle, intptr_t position, int32_t)
{
    Lock lock(g_scripted->mutex);
    ScriptedJob *job = find_job(handle);
    if (!job)
        return 0;
    // Undoes the packing: 0x30003 gives cursor 3 and recipient index 2 again, so the module can
    // walk the list in between and return to its place.
    job->cursor = static_cast<int>(position & 0xffff);
    job->in_hand = static_cast<int>(position >> 16) - 1;
    return 1;
}

int TV_CDECL sh_host_log(int32_t, int32_t, const char *text)
{
    Lock lock(g_scripted->mutex);
    g_scripted->host_log.emplace_back(text ? text : "");
    return 1;
}

int TV_CDECL sh_make_log_path(char *out, const char *setting)
{
    Lock lock(g_scripted->mutex);
    std::string s = setting ? setting : "";
    // An absolute setting is kept as it is; anything else lands below the test's own folder.
    std::string path = (!s.empty() && s[0] == '/') ? s : g_scripted->base_dir + "/" + s;
    copy_limited(out, path, TV_PATH_MAX - 1);
    return 1;
}

int TV_CDECL sh_build_transcript(const char *, const char *body_file, const char *transcript_file,
                                 JobHandle, const TranscriptArgs *args)
{
    Lock lock(g_scripted->mutex);
    // Tests find these values by position, so the order is part of the contract: address first,
    // subject second, client name last.
    const char *texts[7] = {args->address,       args->subject, args->message_date,
                            args->finished_date, args->job_id,  args->started_date,
                            args->client_name};
    std::vector<std::string> seen;
    for (const char *t : texts)
        seen.emplace_back(t ? t : "");
    g_scripted->transcript_args_seen.push_back(seen);
    // The transcript is kept as text, since its file may be gone when the test looks.
    std::string content = scripted_read_file(transcript_file ? transcript_file : "");
    g_scripted->transcript_files_seen.push_back(content);
    // Arguments and transcript are recorded before this refusal, so a test of the failure can
    // still see what the module passed.
    if (!g_scripted->build_transcript_result)
        return 0;
    std::ofstream out(body_file, std::ios::binary | std::ios::trunc);
    out << "To: " << seen[0] << "\r\nSubject: TS: " << seen[1] << "\r\n\r\n" << content;
    return 1;
}

int32_t TV_CDECL sh_job_get_flags(JobHandle handle, int32_t, int32_t)
{
    Lock lock(g_scripted->mutex);
    ScriptedJob *job = find_job(handle);
    // -1 marks an unknown handle, because 0 is a valid set of flags.
    if (!job)
        return -1;
    return job->flags;
}

int TV_CDECL sh_queue_scan_begin(int32_t)
{
    Lock lock(g_scripted->mutex);
    // This and the counter in sh_queue_scan_end let a test check that each scan begun was also
    // ended.
    g_scripted->scans_begun++;
    return 1;
}

int TV_CDECL sh_queue_scan_end(int32_t)
{
    Lock lock(g_scripted->mutex);
    g_scripted->scans_ended++;
    return 1;
}

void fill_table(HostInterface &t)
{
    // Entries not assigned below stay null, so a new host call in the module needs its own
    // function and a line here.
    memset(&t, 0, sizeof t);
    t.get_host_value = sh_get_host_value;
    t.parse_address = sh_parse_address;
    t.next_address = sh_next_address;
    t.parse_full_name = sh_parse_full_name;
    t.get_timestamp = sh_get_timestamp;
    t.merge_config_section = sh_merge_config_section;
    t.job_find_first = sh_job_find_first;
    t.job_find_next = sh_job_find_next;
    t.job_find_end = sh_job_find_end;
    t.job_open = sh_job_open;
    t.job_close = sh_job_close;
    t.job_rewind = sh_job_rewind;
    t.job_unlock = sh_job_unlock;
    t.job_mark_busy = sh_job_mark_busy;
    t.job_defer = sh_job_defer;
    t.job_get_info = sh_job_get_info;
    t.job_read_line = sh_job_read_line;
    t.job_next_recipient = sh_job_next_recipient;
    t.job_set_recipient_status = sh_job_set_recipient_status;
    t.resolver_callback = sh_resolver_callback;
    t.job_add_diagnostic = sh_job_add_diagnostic;
    t.host_service = sh_host_service;
    t.format_date = sh_format_date;
    t.current_date_text = sh_current_date_text;
    t.job_create = sh_job_create;
    t.job_discard = sh_job_discard;
    t.job_set_field = sh_job_set_field;
    t.job_submit = sh_job_submit;
    t.stats_create_set = sh_stats_create_set;
    t.stats_add_counter = sh_stats_add_counter;
    t.stats_add = sh_stats_add;
    t.job_save_recipient_position = sh_job_save_recipient_position;
    t.job_restore_recipient_position = sh_job_restore_recipient_position;
    t.host_log = sh_host_log;
    t.make_log_path = sh_make_log_path;
    t.build_transcript = sh_build_transcript;
    t.job_get_flags = sh_job_get_flags;
    t.queue_scan_begin = sh_queue_scan_begin;
    t.queue_scan_end = sh_queue_scan_end;
}

} // namespace

ScriptedHost &scripted_host()
{
    // The host is made at first use. The returned reference ends with the next reset, so tests
    // must fetch it again afterwards.
    if (!g_scripted)
        scripted_host_reset();
    return *g_scripted;
}

void scripted_host_reset()
{
    // References to the old host, its jobs and its table die here. No lock is taken, so no module
    // thread may be inside a host call during a reset.
    delete g_scripted;
    g_scripted = new ScriptedHost();
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char dir[] = "/tmp/tv_scripted_XXXXXX";
    if (mkdtemp(dir) != nullptr) {
        g_scripted->base_dir = dir;
        mkdir((g_scripted->base_dir + "/tmp").c_str(), 0700);
        // The module's base directory moves along with base_dir, so both resolve relative names
        // below the same folder.
        pth_set_base_directory(dir);
    }
    fill_table(g_scripted->table);
    // The table lives inside the host object, so g_host must be set again after each reset or it
    // would point into freed memory.
    g_host = &g_scripted->table;
}

ScriptedJob &scripted_add_job(const std::string &sender, const std::vector<std::string> &recipients,
                              const std::string &message)
{
    ScriptedHost &host = scripted_host();
    Lock lock(host.mutex);
    host.jobs.emplace_back();
    ScriptedJob &job = host.jobs.back();
    // Taken after the append, the size is the new job's index plus one, which is the numbering
    // find_job expects.
    job.handle = static_cast<JobHandle>(host.jobs.size());
    job.id = "J" + std::to_string(job.handle);
    job.sender = sender;
    for (const std::string &r : recipients) {
        ScriptedRecipient rec;
        rec.address = r;
        job.recipients.push_back(rec);
    }
    size_t start = 0;
    // Lines keep their line ends, and a last one without LF counts too: "a\r\nb" becomes "a\r\n"
    // and "b". An empty message has no lines.
    while (start < message.size()) {
        size_t lf = message.find('\n', start);
        size_t end = lf == std::string::npos ? message.size() : lf + 1;
        job.lines.push_back(message.substr(start, end - start));
        start = end;
    }
    return job;
}

ScriptedJob &scripted_job(JobHandle handle)
{
    // at throws for an unknown handle, 0 included, so a wrong one fails the test at this call. The
    // mutex is not held while the caller uses the reference.
    return scripted_host().jobs.at(handle - 1);
}

std::string scripted_read_file(const std::string &path)
{
    // Binary mode keeps CR and LF as they stand; a missing file and an empty one both read as "".
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

long scripted_stat(int id)
{
    ScriptedHost &host = scripted_host();
    Lock lock(host.mutex);
    // find is used because indexing with brackets would add an entry for each counter a test
    // merely asks about.
    auto it = host.stats.find(id);
    return it == host.stats.end() ? 0 : it->second;
}
