/*
 * stored_subject.h - the Subject of a message as the queue keeps it beside
 * the job (the console's queue table shows and sorts by it): the first
 * Subject field's value with its folds joined, white space at either end
 * taken off, at most SUBJECT_STORED_MAX bytes (cut before a UTF-8 sequence
 * that would not fit). Encoded words stay as written.
 *
 * Serves the queue store's backends (add_job) and the console.
 */
#ifndef TV_SYSTEM_HOST_STORE_STORED_SUBJECT_H
#define TV_SYSTEM_HOST_STORE_STORED_SUBJECT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::host {

inline constexpr size_t SUBJECT_STORED_MAX = 255;

/* stored_subject - the Subject of message (its header block is enough); ""
 * without one. */
std::string stored_subject(std::string_view message);

} // namespace tolvane::host

#endif
