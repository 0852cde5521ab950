/*
 * mail_log.h - the mail log: one line when a message is queued, one per
 * recipient outcome, one when a message leaves the queue; machine-readable
 * and stable (tolvane(1), THE MAIL LOG, is their contract). Each goes into the
 * host's log file and, as facility mail, to the syslog socket (SYSLOG_SOCKET
 * of [Host], or TOLVANE_SYSLOG_SOCKET in the environment; empty: none).
 *
 * Serves the queueing code (queue_message), the end of a run (job_close), the
 * queue's administration and finishing, and `tolvane log summary`, which
 * reads the lines back with parse_mail_line.
 */
#ifndef TV_SYSTEM_HOST_SERVICES_MAIL_LOG_H
#define TV_SYSTEM_HOST_SERVICES_MAIL_LOG_H

#include <cstdint>
#include <map>
#include <string>

namespace tolvane::host {

/* A message entering the queue. */
struct QueuedLine {
    std::string id;
    std::string sender; /* "" or "<>" for the null sender */
    int64_t size = 0;   /* bytes as sent */
    size_t recipients = 0;
    std::string message_id; /* the Message-ID field's value; "" none */
    std::string origin;     /* "client=helo[address]", "uid=N" or "origin=report" */
};

/* One recipient's outcome. Times in seconds; a part the host does not know is 0. */
struct OutcomeLine {
    std::string id;
    std::string to;
    std::string orig_to;       /* the address as given, when an alias expanded it; "" none */
    std::string relay_name;    /* the name the server gave itself; "" unknown */
    std::string relay_address; /* "" for no connection (relay=none) */
    int port = 0;
    double delay = 0; /* arrival to this outcome */
    double in_queue = 0, connecting = 0, transmitting = 0;
    std::string dsn;    /* X.Y.Z; made from the status when the reply has none */
    std::string status; /* sent, deferred, bounced, expired */
    std::string reply;  /* the server's reply or the reason */
};

/* mail_log_queued - the line of a new message. */
void mail_log_queued(const QueuedLine &line);
/* mail_log_outcome - the line of one recipient's outcome. */
void mail_log_outcome(const OutcomeLine &line);
/* mail_log_removed - the line of a message leaving the queue. */
void mail_log_removed(const std::string &id);

/* format_queued, format_outcome - the lines' texts (without date and pid). */
std::string format_queued(const QueuedLine &line);
std::string format_outcome(const OutcomeLine &line);
/* dsn_of - the enhanced status code in text whose class is the status's (2, 4
 * or 5), else the status's own (2.0.0, 4.0.0, 5.0.0, 4.4.7 for expired). */
std::string dsn_of(const std::string &text, const std::string &status);

/* A line read back: the queue id and its fields (to, status, relay, ...;
 * "reply" the text in parentheses after the status; "event" queued, outcome
 * or removed). Empty when the line is none of the mail log's. */
struct MailLine {
    std::string id;
    std::map<std::string, std::string> fields;
};
/* parse_mail_line - a line of the host's log (with or without its date and
 * pid) or of syslog as a MailLine; false when it is none of the mail log's. */
bool parse_mail_line(const std::string &line, MailLine *out);

/* syslog_socket_path - where mail lines go as syslog: the environment's
 * TOLVANE_SYSLOG_SOCKET when set, else [Host] SYSLOG_SOCKET; "" none (also
 * for "none"). */
std::string syslog_socket_path();

} // namespace tolvane::host

#endif
