/*
 * scripted_host.h - an in-memory host for the module's unit tests: a queue of
 * jobs with recipients, message lines, statuses, notes, statistics, temporary
 * files and queued messages, behind a real HostInterface table.
 *
 * The table's entries are plain C functions, so the host is one process-wide
 * object: scripted_host_reset() empties it and points g_host at its table. Every
 * entry takes the host's mutex, so delivery threads may call it at once.
 */
#ifndef TV_TESTS_SCRIPTED_HOST_H
#define TV_TESTS_SCRIPTED_HOST_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host_interface.h"

/* A recipient that no status was given for: still pending. */
inline constexpr int SCRIPTED_NO_STATUS = 0;

struct ScriptedRecipient {
    std::string address; /* the recipient text as JobInfo gives it */
    int attempts = 0;
    std::string servers[4] = {"000.0.0.0", "000.0.0.0", "000.0.0.0", "000.0.0.0"};
    int status = SCRIPTED_NO_STATUS; /* else the last status given */
    std::vector<int> statuses;       /* every status given, in order */
    std::vector<std::string> notes;  /* kind-1 notes given while it was in hand */
};

struct ScriptedJob {
    JobHandle handle = 0;
    std::string id; /* job identifier text */
    std::string sender;
    std::vector<ScriptedRecipient> recipients;
    std::vector<std::string> lines;   /* message data, each line with its line end */
    int32_t size = -1;                /* -1: the sum of the line lengths */
    int32_t bytes_read_shortfall = 0; /* bytes the host "loses" (short data) */
    int32_t flags = 0;                /* job_get_flags */
    int kind = JOB_FIND_NEVER_TRIED;  /* which search finds it */
    bool refuse_open = false;

    /* observed */
    int opened = 0, marked_busy = 0, closed = 0, unlocked = 0, deferred = 0;
    int rewinds_recipients = 0, rewinds_data = 0;
    std::vector<std::pair<int, std::string>> diagnostics; /* (kind, text) */
    bool taken = false;                                   /* opened in this test */

    /* cursors (host-internal) */
    int cursor = 0;   /* next recipient index to consider */
    int in_hand = -1; /* recipient the last job_next_recipient gave */
    size_t data_line = 0;
    size_t data_offset = 0;
    int32_t bytes_read = 0;
};

struct ScriptedCounter {
    std::string label;
    int id, first, third, second;
};

struct ScriptedQueuedMessage {         /* a job the module queued (transcripts) */
    std::map<int, std::string> fields; /* text fields 1, 2, 5 */
    intptr_t field9 = 0;
    std::string body; /* content of the body file at submit time */
    bool submitted = false, discarded = false, closed = false, unlocked = false;
};

struct ScriptedHost {
    HostInterface table{};
    ManagementInterface *management = nullptr; /* value of management_registry */
    std::recursive_mutex mutex;
    std::vector<ScriptedJob> jobs;
    std::string local_domain = "local.test";
    std::string base_dir;      /* temporary names and log paths live here */
    std::map<int, long> stats; /* counter id -> total */
    std::vector<ScriptedCounter> counters;
    std::string stats_set_name;
    std::vector<std::string> host_log;                       /* host_log texts */
    std::vector<std::pair<std::string, std::string>> merges; /* (section, file content) */
    std::vector<ScriptedQueuedMessage> queued;
    std::vector<std::vector<std::string>> transcript_args_seen; /* the seven texts */
    std::vector<std::string> transcript_files_seen; /* content of each transcript file */
    bool build_transcript_result = true;
    bool job_create_fails = false;
    bool job_submit_fails = false;
    int scans_begun = 0, scans_ended = 0;
    int temp_counter = 0;
    std::string fixed_date = "Tue, 22 Dec 2026 16:00:00 +0000";
    DateTimeRecord now{126, 12, 22, 16, 0, 0, 0, 2};
};

/* scripted_host - the process-wide host. */
ScriptedHost &scripted_host();
/* scripted_host_reset - empty it, make a fresh temporary base directory (also
 * handed to pth_set_base_directory) and point g_host at its table. */
void scripted_host_reset();
/* scripted_add_job - a job with sender, recipients and message text (lines are cut
 * after each LF); the handle is its position + 1. */
ScriptedJob &scripted_add_job(const std::string &sender, const std::vector<std::string> &recipients,
                              const std::string &message);
ScriptedJob &scripted_job(JobHandle handle);
/* scripted_read_file - the whole content of a file ("" when missing). */
std::string scripted_read_file(const std::string &path);
long scripted_stat(int id);

#endif
