/*
 * sql_states.h - the values of records.h as they stand in the SQL of both
 * backends of the queue store: statements, partial indexes and column
 * defaults name the state they mean. They are literals, not bound values, on
 * purpose: a partial index serves only a statement whose condition holds the
 * same literal as the index's own.
 */
#ifndef TV_SYSTEM_HOST_STORE_SQL_STATES_H
#define TV_SYSTEM_HOST_STORE_SQL_STATES_H

#include <string>

#include "system/host/store/records.h"

namespace tolvane::host {

inline const std::string SQL_PENDING = std::to_string(RCPT_PENDING);
inline const std::string SQL_FAILED = std::to_string(RCPT_FAILED);
inline const std::string SQL_DELIVERED = std::to_string(RCPT_DELIVERED);
inline const std::string SQL_KIND_MESSAGE = std::to_string(JOB_KIND_MESSAGE);

} // namespace tolvane::host

#endif
