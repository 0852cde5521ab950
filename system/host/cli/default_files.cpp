/*
 * default_files.cpp - what `tolvane init` writes into a new base directory:
 * the commented TOLVANE.INI ([GENERAL], [Host] and the module's [TolvaneE]
 * with their defaults) and the transcript template TE_TS.TOL, documented in
 * itself.
 */
#include "system/host/cli/default_files.h"

namespace tolvane::host::cli {

/* default_ini - the commented settings file. The module splits its lines at
 * the first colon, so comments in its sections hold none. */
std::string default_ini(const std::string &myname, const std::string &queue_database)
{
    return "; TOLVANE.INI - the settings of one Tolvane mail system installation.\n"
           "; Lines are KEY followed by a colon and the value. Lines that begin with a\n"
           "; semicolon are comments. Keys are read without regard to case.\n"
           "\n"
           "[GENERAL]\n"
           "; MYNAME is the name of this mail host. It introduces the host to other\n"
           "; servers when HELO is not set, completes sender addresses without a domain\n"
           "; and names the host in its reports.\n"
           "MYNAME: " +
           myname +
           "\n"
           "\n"
           "[Host]\n"
           "; The queue of the transport core. Durations are a number with s, m, h or d.\n"
           "; RETRY_SCHEDULE - the waits between the tries of a recipient that failed for\n"
           ";   now. After the last one the last wait repeats.\n"
           "RETRY_SCHEDULE: 5m,15m,30m,1h,2h,4h\n"
           "; QUEUE_LIFETIME - how long the host keeps trying. A recipient that still\n"
           ";   fails after it is returned to the sender with a non-delivery report.\n"
           "QUEUE_LIFETIME: 5d\n"
           "; DELAY_WARNING - after this time in the queue the sender gets one warning that\n"
           ";   the message is delayed; 0 sends none.\n"
           "DELAY_WARNING: 0\n"
           "; SHUTDOWN_WAIT - how long a stopping run waits for deliveries in progress.\n"
           "SHUTDOWN_WAIT: 60s\n"
           "; POSTMASTER - the sender address of the host's reports (empty means\n"
           ";   postmaster at MYNAME).\n"
           "POSTMASTER:\n"
           "; HOST_LOG - the host's own log, relative to this directory; strftime date\n"
           ";   fields such as %Y%m%d may be used.\n"
           "HOST_LOG: logs/tolvane.log\n"
           "; SYSLOG_SOCKET - the mail log's lines (one per recipient outcome, see\n"
           ";   tolvane(1)) also go to this syslog socket as facility mail; none: no\n"
           ";   syslog (default: /dev/log).\n"
           "; QUEUE_DATABASE - a postgresql://user@host/db URL puts the queue in that\n"
           ";   database, shared by every host that names it; empty keeps it in queue/\n"
           ";   here. No password here: PGPASSFILE, ~/.pgpass or PGPASSWORD give it.\n"
           "QUEUE_DATABASE: " +
           queue_database +
           "\n"
           "; HOST_ID - this host's name among those sharing a queue (default: the\n"
           ";   machine's host name).\n"
           "; LEASE_TIME - how long a job stays taken by a host that stopped renewing\n"
           ";   it (one that died) before another host takes it.\n"
           "LEASE_TIME: 2m\n"
           "; QUEUE_TIMEOUT - how long a statement on the queue database may take and\n"
           ";   the host waits for its answer before it gives the connection up.\n"
           "QUEUE_TIMEOUT: 30s\n"
           "\n"
           "[TolvaneE]\n"
           "; The SMTP delivery module. POLL - seconds between scans of the queue.\n"
           "POLL: 30\n"
           "; TIMEOUT - seconds the network waits for a server before it gives up.\n"
           "TIMEOUT: 30\n"
           "; MAXTHREADS - deliveries running at the same time.\n"
           "MAXTHREADS: 10\n"
           "; ESMTP - 1 introduces the client with EHLO, 0 with HELO only.\n"
           "ESMTP: 1\n"
           "; SERVER_PORT - the port of the mail servers.\n"
           "SERVER_PORT: 25\n"
           "; SSLMODE - 0 never uses STARTTLS, 1 only where the access list permits or\n"
           "; requires it, 2 whenever the server offers it (unless the list forbids it).\n"
           "; A new installation encrypts whenever the server can (2) - opportunistic\n"
           "; STARTTLS, as mail between servers is sent today; a server without STARTTLS\n"
           "; still gets its mail in the clear. Where STARTTLS fails, the server is left\n"
           "; alone for ten minutes and its mail goes to another exchanger or waits for\n"
           "; the next try. Certificates are not verified (the module knows only the\n"
           "; server's address), so this keeps mail from being read on the wire, not from\n"
           "; a server that pretends. Without this line the module's default is 0.\n"
           "SSLMODE: 2\n"
           "; TRANSCRIPTS - 1 honours X-Transcript-To requests of senders, 0 ignores them.\n"
           "TRANSCRIPTS: 1\n"
           "; DNS_TIMEOUT and DNS_RETRIES - seconds and tries of each name server query.\n"
           "DNS_TIMEOUT: 20\n"
           "DNS_RETRIES: 4\n"
           "; NAMESERVERS - name servers to ask, separated by commas, each an address with\n"
           "; an optional port behind a colon; without it the system's resolvers are used.\n"
           "; LOGFILE - the module's general log, relative to this directory; strftime\n"
           "; date fields may be used.\n"
           "LOGFILE: logs/tolvanee.log\n"
           "; LOG_VERBOSE - 1 writes the SMTP dialogue into the general log.\n"
           "LOG_VERBOSE: 0\n"
           "; HELO - the name given in EHLO and HELO; without it MYNAME is given.\n";
}

/* default_transcript_template - TE_TS.TOL, documented in itself. */
std::string default_transcript_template()
{
    return "# TE_TS.TOL - the template of delivery transcripts.\n"
           "#\n"
           "# A sender who puts an X-Transcript-To header into a message receives a\n"
           "# transcript of its delivery: this template with its placeholders filled.\n"
           "# Lines that begin with '#' are comments and are left out. Placeholders:\n"
           "#   %{address}       the address the transcript goes to\n"
           "#   %{subject}       the Subject of the delivered message\n"
           "#   %{message-date}  the Date header of the delivered message\n"
           "#   %{sender}        the envelope sender of the delivered message\n"
           "#   %{job}           the queue identifier of the delivered message\n"
           "#   %{started}       when the delivery began\n"
           "#   %{finished}      when the last connection ended\n"
           "#   %{client}        the name the mail host introduced itself with\n"
           "#   %{transcript}    the SMTP dialogue of every connection that delivered\n"
           "#   %%               a percent sign\n"
           "# The host adds From, To, Subject and Date headers of its own.\n"
           "#\n"
           "This is a transcript of the delivery of your message, as requested.\n"
           "\n"
           "  Message:   %{subject}\n"
           "  Dated:     %{message-date}\n"
           "  Sender:    %{sender}\n"
           "  Queue id:  %{job}\n"
           "  Started:   %{started}\n"
           "  Finished:  %{finished}\n"
           "  Mail host: %{client}\n"
           "\n"
           "----- SMTP dialogue -----\n"
           "%{transcript}\n"
           "----- end of transcript -----\n";
}

} // namespace tolvane::host::cli
