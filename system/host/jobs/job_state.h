/*
 * job_state.h - the jobs this process has in hand: for each queued job the
 * module asked about, its envelope, the recipients of the run (those not final
 * when the job was opened) with their statuses, server fields and cursor, the
 * run's notes and its message data; kept in memory once read, until the run
 * ends.
 *
 * Serves the job entries of the callback table (job_search.cpp, job_run.cpp,
 * job_walk.cpp) and the running host's stop. A search claims the jobs it hands
 * out a batch at a time (job_search.cpp): their states wait here, leased,
 * until the poller opens them. A state's fields are guarded by its own mutex;
 * the table of states by a lock of its own that no store call is made under.
 */
#ifndef TV_SYSTEM_HOST_JOBS_JOB_STATE_H
#define TV_SYSTEM_HOST_JOBS_JOB_STATE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_interface.h"
#include "system/host/store/queue_store.h"
#include "system/tcpip/peer_view.h"

namespace tolvane::host {

/* One recipient of a run. */
struct RunRecipient {
    int64_t id = 0;
    std::string address;
    std::string orig_address; /* the address an alias expanded to it; "" none */
    int attempts = 0;
    bool due = false; /* never tried, or its retry time has come */
    int status = 0;   /* 0 none yet, else RCPT_STATUS_* (the last one given counts) */
    bool servers_set = false;
    char servers[4][JOBINFO_SERVER_SIZE] = {};
    /* the connection the status came through, as the session library saw it
     * on this thread (serial 0: none known) */
    PeerView relay = {};
};

struct JobState {
    std::mutex m;
    JobHandle handle = 0;
    StoreJob envelope; /* the job as loaded, without recipients and notes */
    std::string id_text;
    std::atomic<bool> opened{false};  /* this process holds the lease for a run */
    int64_t opened_ms = 0;            /* when the run opened it (wall clock) */
    std::atomic<bool> claimed{false}; /* a search took the lease; not opened yet */
    std::atomic<bool> opening{false}; /* job_open has it, leased, between those two */
    /* The lease by this host's steady clock (job_leases.h): trusted until
     * this time, or lost (another process has the job now). */
    std::atomic<int64_t> lease_trusted_until{0};
    std::atomic<bool> lease_lost{false};
    bool doubt_logged = false; /* the run was told once that its lease is in doubt */
    bool busy = false;
    std::unique_ptr<MessageReader> data;
    int32_t bytes_read = 0; /* as sent: store/wire_size.h */
    bool line_open = false; /* the last piece read ended inside a line */
    std::vector<RunRecipient> rcpts;
    size_t cursor = 0;
    int in_hand = -1;
    std::vector<std::pair<size_t, int>> saved;
    std::vector<StoreNote> notes;
};

/* Set while `run` stops: no job is found or opened any more. */
extern std::atomic<bool> g_stopping;

/* set_empty_server - the text of an empty server slot ("000.0.0.0"). */
void set_empty_server(char *field);
/* copy_server - a dotted IPv4 text into a slot, or an empty slot for anything else. */
void copy_server(char *field, const char *text);
/* state_of_job - a new state for a job read from the store. */
std::shared_ptr<JobState> state_of_job(JobHandle handle, StoreJob job);
/* find_state - the state of a handle, read from the store on first use. */
std::shared_ptr<JobState> find_state(JobHandle job);
/* reading_state - find_state for the data lines of the calling thread's run. */
std::shared_ptr<JobState> reading_state(JobHandle job);
/* forget_reading - the calling thread reads no more from state. */
void forget_reading(const std::shared_ptr<JobState> &state);
/* keep_state - the state of an opened job, in place of any earlier one. */
void keep_state(const std::shared_ptr<JobState> &state);
/* drop_state - forget a handle's state. */
void drop_state(JobHandle job);
/* forget_idle_states - states of jobs looked at but never opened or claimed. */
void forget_idle_states();
/* keep_claimed - the states of jobs a search claimed (their leases are ours,
 * asked for at asked_at by steady_ms). */
void keep_claimed(std::vector<StoreJob> jobs, int64_t asked_at);
/* take_claimed - the state of a claimed job, claimed no more (the caller now
 * opens it or gives the lease back); null when the job is not claimed. */
std::shared_ptr<JobState> take_claimed(JobHandle job);
/* held_here - the state of a job whose lease this process holds (a search
 * claimed it or a run has it open); null for any other. Its envelope does not
 * change while it is held. */
std::shared_ptr<JobState> held_here(JobHandle job);
/* release_claimed - the leases of claimed jobs that were never opened go back. */
void release_claimed(const std::vector<int64_t> &ids);
/* open_data - the message data of the state, opened on first need. */
bool open_data(JobState *state);
/* states_holding_leases - the states whose lease this process holds (claimed
 * or open). */
std::vector<std::shared_ptr<JobState>> states_holding_leases();
/* jobs_in_hand - jobs this process holds open. */
int jobs_in_hand();
/* jobs_release_all - release every lease this process holds (a run's end). */
void jobs_release_all();

} // namespace tolvane::host

#endif
