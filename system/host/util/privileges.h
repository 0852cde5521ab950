/*
 * privileges.h - who a command runs as. Started by root on a base directory,
 * a command becomes the owner of that directory before it opens anything in
 * it (so that no file of the installation ever belongs to root by accident),
 * or the user `run --user NAME` names, who must own it; `run` keeps only the
 * right to bind ports below 1024 (the listener's port 25). A base directory
 * that belongs to root leaves root as root.
 *
 * Serves cli/command_line.cpp (every command on an existing base directory)
 * and the queue actions, which log who asked. Return contract: 1 done, 0 with
 * *error.
 */
#ifndef TV_SYSTEM_HOST_UTIL_PRIVILEGES_H
#define TV_SYSTEM_HOST_UTIL_PRIVILEGES_H

#include <string>
#include <sys/types.h>

namespace tolvane::host {

/* What a command started by root becomes. */
struct RunAs {
    std::string user;             /* a user name (--user), or "" for the base's owner */
    bool keep_bind_right = false; /* keep CAP_NET_BIND_SERVICE (run) */
};

/* assume_base_identity - as root: become the user of run_as (or the owner of
 * base), refusing a named user who does not own base. Not root: only a
 * --user that names this very user passes. 1 done (also when nothing had to
 * change), 0 with *error. */
int assume_base_identity(const std::string &base, const RunAs &run_as, std::string *error);
/* invoking_user - who started this process, in words for a log line:
 * "root (uid 0)", with " via sudo by NAME" when sudo started it; the identity
 * before assume_base_identity changed it. */
std::string invoking_user();
/* user_text - "name (uid N)", or "uid N" for an id without a name. */
std::string user_text(uid_t uid);

} // namespace tolvane::host

#endif
