/*
 * sqlite_lost_data.cpp - message data that no job of the SQLite queue store
 * names: the partial data of submissions that died while writing it, data set
 * aside when its job cannot be found, and the way back into the queue.
 *
 * Serves sqlite_store.cpp (opening, the start of a run) and `tolvane queue
 * recover`. The rules, so that no message is ever deleted on a guess:
 *  - data is written in queue/incoming/ under a name that carries the writing
 *    process (pid and start time) and moves into queue/data/ once whole; a file
 *    in incoming/ whose process is gone is partial and is removed at once;
 *  - beside each data file NAME.msg, NAME.env holds its envelope (sender,
 *    recipients, kind) as JSON; it serves recovery only and is not forced to disk;
 *  - a job that leaves the store names its data in the removal journal (table
 *    finished_data) in the same transaction; the name goes once the files are
 *    gone, so the data a crash left behind is still known as finished: the
 *    sweep at the start of a run and recovery remove it, and recovery never
 *    queues it again;
 *  - data that no job names is never deleted: past its age it moves, with its
 *    envelope, to queue/lost+found/ with a line in the host log;
 *  - a database that is missing or empty while queue/data holds message files
 *    once held their jobs: the store refuses to open it (an empty one would hide
 *    them) until `tolvane queue recover` has set them aside and queued them again
 *    from their envelopes. Data without a readable envelope stays in lost+found.
 * Return contract: 1 (or a count) success, 0 failure.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/host/services/host_log.h"
#include "system/host/store/lease_owner.h"
#include "system/host/store/sqlite_store.h"
#include "system/host/util/clock.h"
#include "system/host/util/files.h"

namespace tolvane::host {

using Guard = std::lock_guard<std::recursive_mutex>;

/* has_suffix - text ends with suffix. */
static bool has_suffix(const std::string &text, const char *suffix)
{
    size_t n = strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

/* names_in - the entries of dir that end with suffix. */
static std::vector<std::string> names_in(const std::string &dir, const char *suffix)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name[0] != '.' && has_suffix(name, suffix))
            names.push_back(name);
    }
    closedir(d);
    return names;
}

/* stem - name without its last dot and what follows. */
static std::string stem(const std::string &name)
{
    return name.substr(0, name.rfind('.'));
}

/* write_envelope - the JSON envelope kept beside a job's data. */
void write_envelope(const std::string &path, const NewJob &job)
{
    nlohmann::json e = {{"sender", job.sender}, {"recipients", job.recipients}, {"kind", job.kind}};
    std::string text = e.dump() + "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    bool ok = write_all(fd, text.data(), text.size());
    if (::close(fd) != 0 || !ok)
        unlink(path.c_str());
}

/* read_envelope - the envelope of a data file; 0 when it cannot be read. */
static int read_envelope(const std::string &path, NewJob *job)
{
    std::string text;
    if (!read_file(path, &text))
        return 0;
    try {
        nlohmann::json e = nlohmann::json::parse(text);
        job->sender = e.at("sender").get<std::string>();
        job->recipients = e.at("recipients").get<std::vector<std::string>>();
        job->kind = e.value("kind", (int)JOB_KIND_MESSAGE);
    } catch (const std::exception &) {
        return 0;
    }
    return job->recipients.empty() ? 0 : 1;
}

/* partial_owner - the writing process named by an incoming file's name. */
static LeaseOwner partial_owner(const std::string &name)
{
    LeaseOwner owner;
    unsigned long long start = 0;
    if (sscanf(name.c_str(), "%d-%llu-", &owner.pid, &start) == 2)
        owner.start = start;
    return owner;
}

/* incoming_name - a name in incoming/ for data this process writes now. */
std::string incoming_name(unsigned serial)
{
    LeaseOwner me = this_lease_owner();
    char name[96];
    snprintf(name, sizeof name, "%d-%llu-%lld-%u.part", me.pid, (unsigned long long)me.start,
             (long long)unix_time_now(), serial);
    return name;
}

/* remove_partial_data - incoming files whose writer is gone; the number removed. */
int SqliteQueueStore::remove_partial_data()
{
    std::string dir = queue_dir_ + "/incoming";
    int removed = 0;
    for (const std::string &name : names_in(dir, ".part")) {
        LeaseOwner owner = partial_owner(name);
        if (owner.pid > 0 && owner_alive(owner))
            continue;
        if (unlink((dir + "/" + name).c_str()) == 0) {
            host_log_line("removed %s/%s: partial data of a submission that ended", dir.c_str(),
                          name.c_str());
            removed++;
        }
    }
    return removed;
}

/* store_was_emptied - the database is new (missing or 0 bytes before it was
 * opened) while queue/data holds message files. */
bool SqliteQueueStore::store_was_emptied(bool database_was_new, std::string *error) const
{
    if (!database_was_new)
        return false;
    size_t files = names_in(queue_dir_ + "/data", ".msg").size();
    if (files == 0)
        return false;
    *error = "the queue store " + queue_dir_ + "/queue.db is missing or empty, but " + queue_dir_ +
             "/data holds " + std::to_string(files) +
             " message file(s) of jobs it held; run `tolvane queue recover` to queue them again";
    return true;
}

/* set_aside - move data/NAME.msg and its envelope into lost+found. */
int SqliteQueueStore::set_aside(const std::string &name, const char *why)
{
    std::string data = queue_dir_ + "/data/";
    std::string lost = queue_dir_ + "/lost+found/";
    if (!make_directory(lost, 0700))
        return 0;
    if (rename((data + name).c_str(), (lost + name).c_str()) != 0)
        return 0;
    std::string envelope = stem(name) + ".env";
    rename((data + envelope).c_str(), (lost + envelope).c_str());
    fsync_directory(lost + name);
    host_log_line("moved %s%s to %s: %s", data.c_str(), name.c_str(), lost.c_str(), why);
    return 1;
}

/* Unnamed data younger than this whose writer still runs may be a job about
 * to commit (a submission commits within milliseconds of its data). */
static const int64_t IN_FLIGHT_AGE = 30;

/* writer_alive - the process that wrote data/NAME.msg (its name holds the
 * pid, "TIME-PID-...") still runs. */
static bool writer_alive(const std::string &name)
{
    long long time = 0;
    int pid = 0;
    if (sscanf(name.c_str(), "%lld-%d-", &time, &pid) != 2 || pid <= 0)
        return false;
    return kill(pid, 0) == 0 || errno == EPERM;
}

/* remove_finished_data - what the journal names: once its jobs' removal is
 * durable (a job never comes back without its data), the data files and their
 * envelopes, then the names. */
int SqliteQueueStore::remove_finished_data()
{
    Guard guard(mutex_);
    std::vector<std::string> names;
    {
        Statement q(db_, "SELECT data_file FROM finished_data");
        while (q.step() == SQLITE_ROW)
            names.push_back(q.text(0));
    }
    if (names.empty() || !sync_durable())
        return 0;
    std::vector<std::string> gone;
    int removed = 0;
    for (const std::string &name : names) {
        if (name.empty() || name.find("..") != std::string::npos)
            continue;
        std::string path = queue_dir_ + "/" + name;
        if (has_suffix(path, ".msg"))
            unlink((stem(path) + ".env").c_str());
        if (unlink(path.c_str()) == 0)
            removed++;
        else if (errno != ENOENT)
            continue;
        gone.push_back(path);
    }
    forget_finished(gone);
    if (removed > 0)
        host_log_line("removed %d data file(s) of finished jobs that an earlier process left",
                      removed);
    return removed;
}

/* forget_finished - the journal's names of files gone, in one transaction. */
void SqliteQueueStore::forget_finished(const std::vector<std::string> &paths)
{
    std::string prefix = queue_dir() + "/";
    Writing tx(*this);
    if (!tx)
        return;
    for (const std::string &path : paths) {
        if (path.compare(0, prefix.size(), prefix) != 0 || !has_suffix(path, ".msg"))
            continue;
        Statement d(db_, "DELETE FROM finished_data WHERE data_file=?");
        d.bind(1, path.substr(prefix.size()));
        if (!d.run())
            return;
    }
    tx.commit();
}

/* set_aside_orphaned_data - data no job names, older than min_age, moved to
 * lost+found; envelopes without data removed. The number moved. */
int SqliteQueueStore::set_aside_orphaned_data(int64_t min_age)
{
    return set_aside_unnamed(min_age, false);
}

/* NamedData - the data files the jobs name (without "data/"), in one block of
 * text with a sorted index: a queue of 100,000 jobs held in a std::set of
 * strings took tens of megabytes of heap at every start, which the process
 * kept. */
class NamedData {
public:
    void add(const std::string &name)
    {
        starts_.push_back((uint32_t)text_.size());
        text_ += name;
        text_ += '\0';
    }
    void sort()
    {
        std::sort(starts_.begin(), starts_.end(),
                  [this](uint32_t a, uint32_t b) { return at(a) < at(b); });
    }
    bool has(std::string_view name) const
    {
        auto it = std::lower_bound(starts_.begin(), starts_.end(), name,
                                   [this](uint32_t a, std::string_view n) { return at(a) < n; });
        return it != starts_.end() && at(*it) == name;
    }

private:
    std::string_view at(uint32_t start) const { return {text_.c_str() + start}; }
    std::string text_;
    std::vector<uint32_t> starts_;
};

/* set_aside_unnamed - data no job names, older than min_age (and, with
 * spare_live_writers, not just written by a process that still runs); then
 * envelopes whose data is gone. One pass over queue/data: only what no job
 * names is listed. */
int SqliteQueueStore::set_aside_unnamed(int64_t min_age, bool spare_live_writers)
{
    const Locked open(*this);
    if (!open)
        return 0;
    remove_finished_data();
    NamedData named;
    {
        Statement q(db_, "SELECT data_file FROM jobs");
        int step;
        while ((step = q.step()) == SQLITE_ROW) {
            std::string file = q.text(0);
            if (file.compare(0, 5, "data/") == 0)
                named.add(file.substr(5));
        }
        if (step != SQLITE_DONE)
            return 0; /* the store cannot prove anything orphaned */
    }
    named.sort();
    std::string dir = queue_dir_ + "/data/";
    std::vector<std::string> unnamed_data, unnamed_envelopes;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name[0] == '.')
                continue;
            if (has_suffix(name, ".msg") && !named.has(name))
                unnamed_data.push_back(name);
            else if (has_suffix(name, ".env") && !named.has(stem(name) + ".msg"))
                unnamed_envelopes.push_back(name);
        }
        closedir(d);
    }
    int64_t now = unix_time_now();
    int moved = 0;
    for (const std::string &name : unnamed_data) {
        struct stat st;
        if (stat((dir + name).c_str(), &st) != 0 || now - st.st_mtime < min_age ||
            (spare_live_writers && now - st.st_mtime < IN_FLIGHT_AGE && writer_alive(name)))
            continue;
        moved += set_aside(name, "no job names it");
    }
    for (const std::string &name : unnamed_envelopes) {
        struct stat st;
        if (access((dir + stem(name) + ".msg").c_str(), F_OK) != 0 &&
            stat((dir + name).c_str(), &st) == 0 && now - st.st_mtime > min_age &&
            !(spare_live_writers && now - st.st_mtime < IN_FLIGHT_AGE && writer_alive(name)))
            unlink((dir + name).c_str());
    }
    return moved;
}

/* recover_lost_data - remove what finished jobs left, set aside what no job
 * names, then queue every file of lost+found again from its envelope. One
 * line per file into lines; the number queued. */
int SqliteQueueStore::recover_lost_data(std::vector<std::string> *lines)
{
    set_aside_unnamed(0, true);
    std::string lost = queue_dir_ + "/lost+found/";
    int queued = 0;
    for (const std::string &name : names_in(lost, ".msg")) {
        NewJob job;
        std::string data;
        std::string envelope = lost + stem(name) + ".env";
        if (!read_envelope(envelope, &job)) {
            lines->push_back(lost + name + ": no readable envelope, left in lost+found");
            continue;
        }
        if (!read_file(lost + name, &data)) {
            lines->push_back(lost + name + ": cannot be read: " + strerror(errno));
            continue;
        }
        std::string error;
        int64_t id = add_job(job, data, &error);
        if (!id) {
            lines->push_back(lost + name + ": not queued: " + error);
            continue;
        }
        unlink((lost + name).c_str());
        unlink(envelope.c_str());
        lines->push_back(lost + name + ": queued again as job " + job_id_text(id) + " (" +
                         std::to_string(job.recipients.size()) + " recipient(s))");
        host_log_line("queued %s%s again as job %s", lost.c_str(), name.c_str(),
                      job_id_text(id).c_str());
        queued++;
    }
    return queued;
}

} // namespace tolvane::host
