/*
 * statistics.h - the nineteen counters the module registers with the host and
 * adds to. Owned by core/statistics.cpp.
 */
#ifndef TV_CORE_STATISTICS_H
#define TV_CORE_STATISTICS_H

enum {
    STAT_JOBS_PROCESSED = 4000,
    STAT_PRIMARY_CONNECT_ERRORS = 4001,
    STAT_SECONDARY_CONNECT_ERRORS = 4002,
    STAT_DNS_PERMANENT = 4003,
    STAT_RCPT_5XX = 4004,
    STAT_MAIL_ERRORS = 4005,
    STAT_DATA_ERRORS = 4006,
    STAT_ESMTP_CONNECTIONS = 4007,
    STAT_RCPT_SENT = 4008,
    STAT_RCPT_42X = 4009,
    STAT_RCPT_4XX = 4010,
    STAT_TCP_ERRORS = 4011,
    STAT_DNS_TRANSIENT = 4012,
    STAT_INTERNAL_ERRORS = 4013,
    STAT_FORBIDDEN_SITES = 4014,
    STAT_SSL_REQUIRED_UNAVAILABLE = 4015,
    STAT_SSL_SUPPRESSED_BY_ACL = 4016,
    STAT_SSL_NEGOTIATION_FAILURES = 4017,
    STAT_SSL_SUCCESSFUL = 4018
};
#define STAT_FIRST 4000
#define STAT_COUNT 19

/* stats_register - create the statistics set named long_name and add the
 * nineteen counters (called by _tpmi_startup). */
void stats_register(const char *long_name);
/* count_statistic - add 1 to counter id through the host's stats_add. */
void count_statistic(int id);

#endif
