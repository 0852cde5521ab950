/*
 * exit_status.h - the exit statuses of every `tolvane` command, sendmail and
 * mailq: those of sysexits, which scripts and mail programs test for (75
 * "try again later" is what callers retry on).
 */
#ifndef TV_SYSTEM_HOST_CLI_EXIT_STATUS_H
#define TV_SYSTEM_HOST_CLI_EXIT_STATUS_H

namespace tolvane::host::cli {

enum ExitStatus {
    EXIT_DONE = 0,
    EXIT_USAGE = 64,       /* bad usage: an unknown command or option, a missing value */
    EXIT_DATAERR = 65,     /* bad input: a message or address that does not parse */
    EXIT_NOINPUT = 66,     /* no such base directory, job or file */
    EXIT_UNAVAILABLE = 69, /* no running host to ask */
    EXIT_SOFTWARE = 70,    /* the host failed in itself */
    EXIT_CANTCREAT = 73,   /* a file or directory could not be made */
    EXIT_IOERR = 74,       /* standard input unreadable */
    EXIT_TEMPFAIL = 75,    /* try again later: the queue cannot be reached or written now */
    EXIT_NOPERM = 77,      /* not permitted */
    EXIT_CONFIG = 78,      /* the configuration is wrong (tolvane check) */
};

} // namespace tolvane::host::cli

#endif
