/*
 * callback_table.cpp - the callback table this host hands the module in
 * _tpmi_init: every entry the module calls, by name, and the management
 * registry with its context.
 *
 * Serves the running host (and tests that drive the module against the real host).
 */
#include "system/host/services/callback_table.h"

#include <cstring>

#include "system/host/jobs/job_run.h"
#include "system/host/jobs/job_search.h"
#include "system/host/jobs/job_walk.h"
#include "system/host/queue/drafts.h"
#include "system/host/services/address.h"
#include "system/host/services/dates.h"
#include "system/host/services/host_log.h"
#include "system/host/services/host_services.h"
#include "system/host/services/registry.h"
#include "system/host/services/settings_merge.h"
#include "system/host/services/statistics.h"
#include "system/host/services/transcripts.h"

namespace tolvane::host {

/* host_fill_table - zero the table, then set every entry. */
void host_fill_table(HostInterface *t)
{
    // Clearing has to come first, since it would wipe any entry assigned before it. An entry with
    // no assignment below stays null.
    memset(t, 0, sizeof *t);
    t->head = 1;
    // The local domain comes back as a pointer into the host settings string, so it is valid only
    // while that string is unchanged.
    t->get_host_value = host_get_host_value;
    // No entry is cast, so a handler whose signature differs from its field stops the build.
    t->parse_address = host_parse_address;
    t->next_address = host_next_address;
    t->parse_full_name = host_parse_full_name;
    // The record's year byte counts from 1900 and is clamped to 0..255: 2024 is stored as 124, and
    // format_date adds the 1900 back.
    t->get_timestamp = host_get_timestamp;
    t->merge_config_section = host_merge_config_section;
    t->job_find_first = host_job_find_first;
    t->job_find_next = host_job_find_next;
    t->job_find_end = host_job_find_end;
    t->job_open = host_job_open;
    t->job_close = host_job_close;
    t->job_rewind = host_job_rewind;
    t->job_unlock = host_job_unlock;
    t->job_mark_busy = host_job_mark_busy;
    t->job_defer = host_job_defer;
    t->job_get_info = host_job_get_info;
    t->job_read_line = host_job_read_line;
    t->job_next_recipient = host_job_next_recipient;
    t->job_set_recipient_status = host_job_set_recipient_status;
    t->resolver_callback = host_resolver_callback;
    t->job_add_diagnostic = host_job_add_diagnostic;
    // A temporary name request creates the file and leaves it on disk, closed and empty.
    t->host_service = host_host_service;
    t->format_date = host_format_date;
    t->current_date_text = host_current_date_text;
    t->job_create = host_job_create;
    t->job_discard = host_job_discard;
    t->job_set_field = host_job_set_field;
    t->job_submit = host_job_submit;
    t->stats_create_set = host_stats_create_set;
    t->stats_add_counter = host_stats_add_counter;
    t->stats_add = host_stats_add;
    t->job_save_recipient_position = host_job_save_recipient_position;
    t->job_restore_recipient_position = host_job_restore_recipient_position;
    t->host_log = host_host_log;
    // host_log_line resolves its own file through this same function, so a change to path
    // expansion also moves the host's log.
    t->make_log_path = host_make_log_path;
    t->build_transcript = host_build_transcript;
    t->job_get_flags = host_job_get_flags;
    t->queue_scan_begin = host_queue_scan_begin;
    t->queue_scan_end = host_queue_scan_end;
    // Every filled table points at the one global registry, so registrations and connections are
    // shared between them.
    t->management_registry = &g_management;
    // Zero is enough because the registry keeps its state in file statics and mgmt_connect ignores
    // its context argument.
    t->management_context = 0;
}

} // namespace tolvane::host
