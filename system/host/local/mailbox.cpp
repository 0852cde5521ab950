/*
 * mailbox.cpp - appending to a mailbox of the mail spool (see mailbox.h).
 *
 * The user must exist (getpwnam) and have a plain name; the dot-lock is made
 * with O_EXCL beside the mailbox, and taken over when older than
 * MAILBOX_STALE_LOCK; the mailbox is opened with O_NOFOLLOW and judged by
 * fstat after the open (a plain file, one link, the user's), so a link put in
 * its place is never followed. A new mailbox gets the user as owner and the
 * group mail (that takes the right to give files away; without it the
 * attempt is a temporary failure that names the file).
 *
 * Serves local_delivery.cpp.
 */
#include "system/host/local/mailbox.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "system/host/util/files.h"

namespace tolvane::host {

namespace {

/* plain_user_name - a name that can stand as a file name in the spool. */
bool plain_user_name(const std::string &user)
{
    if (user.empty() || user.size() > 64 || user[0] == '.' || user[0] == '-')
        return false;
    for (unsigned char c : user)
        if (!isalnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

MailboxResult result(MailboxStatus status, const std::string &text)
{
    return MailboxResult{status, text};
}

std::string system_error(const char *what, const std::string &path)
{
    return std::string(what) + " " + path + ": " + strerror(errno);
}

/* DotLock - USER.lock beside the mailbox while it is held. */
class DotLock {
public:
    explicit DotLock(std::string path) : path_(std::move(path)) {}
    ~DotLock()
    {
        if (held_)
            unlink(path_.c_str());
    }
    DotLock(const DotLock &) = delete;
    DotLock &operator=(const DotLock &) = delete;

    /* take - within MAILBOX_LOCK_WAIT; false with *why. */
    bool take(std::string *why)
    {
        auto deadline = std::chrono::steady_clock::now() + MAILBOX_LOCK_WAIT;
        for (;;) {
            int fd =
                open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                close(fd);
                held_ = true;
                return true;
            }
            if (errno != EEXIST) {
                *why = system_error("cannot make the lock", path_);
                return false;
            }
            struct stat st;
            if (lstat(path_.c_str(), &st) == 0 &&
                time(nullptr) - st.st_mtime > MAILBOX_STALE_LOCK.count())
                unlink(path_.c_str());
            if (std::chrono::steady_clock::now() >= deadline) {
                *why = "the mailbox is locked (" + path_ + ")";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

private:
    std::string path_;
    bool held_ = false;
};

/* Fd - a descriptor closed at the end of its scope. */
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

/* lock_whole_file - an fcntl write lock, waited for within MAILBOX_LOCK_WAIT. */
bool lock_whole_file(int fd)
{
    auto deadline = std::chrono::steady_clock::now() + MAILBOX_LOCK_WAIT;
    for (;;) {
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &fl) == 0)
            return true;
        if ((errno != EACCES && errno != EAGAIN) || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

/* mail_group - the group of the spool's files: mail, else the user's own. */
gid_t mail_group(gid_t fallback)
{
    struct group gr, *found = nullptr;
    char buffer[4096];
    if (getgrnam_r("mail", &gr, buffer, sizeof buffer, &found) == 0 && found)
        return found->gr_gid;
    return fallback;
}

/* open_mailbox - the user's mailbox for appending, made when missing; -1 with *why. */
int open_mailbox(const std::string &path, uid_t uid, gid_t gid, std::string *why)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0660);
        if (fd >= 0 && (fchown(fd, uid, mail_group(gid)) != 0 || fchmod(fd, 0660) != 0)) {
            *why = system_error("cannot give the new mailbox to its user:", path);
            close(fd);
            unlink(path.c_str());
            return -1;
        }
    }
    if (fd < 0) {
        *why = system_error("cannot open the mailbox", path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != uid) {
        *why = "the mailbox " + path + " is not a plain file of its user; not written";
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::string mbox_text(const std::string &sender, const std::string &message, long long when)
{
    time_t t = (time_t)when;
    struct tm tm_utc;
    gmtime_r(&t, &tm_utc);
    char date[64];
    strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &tm_utc);
    std::string from = sender.empty() || sender == "<>" ? "MAILER-DAEMON" : sender;
    std::string out = "From " + from + " " + date + "\n";
    out += "Return-Path: <" + (sender == "<>" ? std::string() : sender) + ">\n";
    out.reserve(out.size() + message.size() + message.size() / 64 + 2);
    size_t pos = 0;
    while (pos < message.size()) {
        size_t end = message.find('\n', pos);
        size_t stop = end == std::string::npos ? message.size() : end;
        size_t len = stop - pos;
        if (len > 0 && message[pos + len - 1] == '\r')
            len--;
        if (message.compare(pos, 5, "From ") == 0)
            out += '>';
        out.append(message, pos, len);
        out += '\n';
        pos = end == std::string::npos ? message.size() : end + 1;
    }
    out += '\n';
    return out;
}

MailboxResult deliver_to_mailbox(const std::string &spool, const std::string &user,
                                 const std::string &sender, const std::string &message)
{
    struct passwd pw, *found = nullptr;
    char buffer[4096];
    if (!plain_user_name(user) ||
        getpwnam_r(user.c_str(), &pw, buffer, sizeof buffer, &found) != 0 || !found)
        return result(MailboxStatus::permanent, "5.1.1 <" + user + ">: user unknown");
    std::string path = spool + "/" + user;
    std::string why;
    DotLock dot_lock(path + ".lock");
    if (!dot_lock.take(&why))
        return result(MailboxStatus::temporary, "4.2.0 " + why);
    Fd mailbox;
    mailbox.fd = open_mailbox(path, found->pw_uid, found->pw_gid, &why);
    if (mailbox.fd < 0)
        return result(MailboxStatus::temporary, "4.2.0 " + why);
    if (!lock_whole_file(mailbox.fd))
        return result(MailboxStatus::temporary, "4.2.0 the mailbox " + path + " is locked");
    off_t before = lseek(mailbox.fd, 0, SEEK_END);
    std::string text = mbox_text(sender, message, (long long)time(nullptr));
    if (!write_all(mailbox.fd, text.data(), text.size()) || fsync(mailbox.fd) != 0) {
        std::string error = system_error("cannot write the mailbox", path);
        if (before >= 0 && ftruncate(mailbox.fd, before) != 0)
            error += " (and cannot cut it back)";
        return result(MailboxStatus::temporary, "4.2.0 " + error);
    }
    return result(MailboxStatus::delivered, "delivered to the mailbox " + path);
}

} // namespace tolvane::host
