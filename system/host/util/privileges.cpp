/*
 * privileges.cpp - becoming the owner of the base directory (see
 * privileges.h): the groups, the group and the user set for good (real,
 * effective and saved ids), checked afterwards; for `run` the one capability
 * CAP_NET_BIND_SERVICE kept across the change of user and nothing else.
 *
 * The change of identity runs before any thread starts; user_text may be
 * called from any thread. Talks to the user database (getpwnam,
 * getpwuid) and the kernel (setres[ug]id, prctl, capset).
 */
#include "system/host/util/privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tolvane::host {

namespace {

std::string g_invoker; /* who started the process, once an identity changed */

/* keep_only_bind_right - after the change of user: CAP_NET_BIND_SERVICE
 * permitted and effective, no other capability. */
bool keep_only_bind_right()
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    data[0].permitted = 1U << CAP_NET_BIND_SERVICE;
    data[0].effective = 1U << CAP_NET_BIND_SERVICE;
    return syscall(SYS_capset, &header, data) == 0;
}

/* become - groups, group, user; then the check that root cannot come back. */
int become(const struct passwd &pw, bool keep_bind_right, std::string *error)
{
    std::string who = user_text(pw.pw_uid);
    if (keep_bind_right && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        keep_bind_right = false;
    int groups = pw.pw_name ? initgroups(pw.pw_name, pw.pw_gid) : setgroups(0, nullptr);
    if (groups != 0 || setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid) != 0 ||
        setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid) != 0) {
        *error = "cannot become " + who + ": " + strerror(errno);
        return 0;
    }
    if (keep_bind_right) {
        prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
        if (!keep_only_bind_right()) {
            *error =
                "cannot keep the right to bind ports below 1024 as " + who + ": " + strerror(errno);
            return 0;
        }
    }
    if (pw.pw_uid != 0 && (setuid(0) == 0 || geteuid() == 0)) {
        *error = "became " + who + " but could become root again; refusing to go on";
        return 0;
    }
    return 1;
}

} // namespace

std::string user_text(uid_t uid)
{
    struct passwd entry {};
    struct passwd *pw = nullptr;
    char buffer[4096];
    std::string id = "uid " + std::to_string((unsigned long)uid);
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &pw) != 0 || !pw || !pw->pw_name)
        return id;
    return std::string(pw->pw_name) + " (" + id + ")";
}

std::string invoking_user()
{
    if (!g_invoker.empty())
        return g_invoker;
    std::string who = user_text(getuid());
    const char *sudo_user = getenv("SUDO_USER");
    if (getuid() == 0 && sudo_user && *sudo_user)
        who += std::string(" via sudo by ") + sudo_user;
    return who;
}

int assume_base_identity(const std::string &base, const RunAs &run_as, std::string *error)
{
    struct stat st;
    if (stat(base.c_str(), &st) != 0) {
        *error = "cannot read the base directory " + base + ": " + strerror(errno);
        return 0;
    }
    struct passwd *named = nullptr;
    if (!run_as.user.empty()) {
        named = getpwnam(run_as.user.c_str());
        if (!named) {
            *error = "--user " + run_as.user + ": there is no such user";
            return 0;
        }
        if (named->pw_uid != st.st_uid) {
            *error = "--user " + run_as.user + ": the base directory " + base + " belongs to " +
                     user_text(st.st_uid) + ", not to " + run_as.user;
            return 0;
        }
    }
    if (geteuid() != 0) {
        if (named && named->pw_uid != geteuid()) {
            *error = "--user " + run_as.user + " needs root; this is " + user_text(geteuid());
            return 0;
        }
        return 1;
    }
    if (st.st_uid == 0)
        return 1; /* a base of root's own: root stays root */
    struct passwd *owner = named ? named : getpwuid(st.st_uid);
    struct passwd pw {};
    std::string name;
    if (owner) {
        pw = *owner; /* the next lookup may overwrite the static entry */
        name = pw.pw_name;
        pw.pw_name = name.data();
    } else {
        /* an owner without an entry in the user database: its id and the
         * directory's group, no supplementary groups */
        pw.pw_uid = st.st_uid;
        pw.pw_gid = st.st_gid;
    }
    g_invoker = invoking_user();
    return become(pw, run_as.keep_bind_right, error);
}

} // namespace tolvane::host
