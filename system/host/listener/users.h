/*
 * users.h - the users file of the listener's AUTH: one "name:hash" line per
 * user, the hash a salted crypt(3) hash of libxcrypt (yescrypt "$y$", SHA-512
 * "$6$", or the other strong kinds: "$gy$", "$7$", "$2b$"); '#' begins a
 * comment line. The file is read again when it changes.
 *
 * Serves session.cpp and the host's settings check. Passwords are compared
 * only through crypt(3); neither they nor the hashes are ever logged.
 */
#ifndef TV_SYSTEM_HOST_LISTENER_USERS_H
#define TV_SYSTEM_HOST_LISTENER_USERS_H

#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace tolvane::host::listener {

enum class Verdict {
    accepted,    /* the user exists and the password matches */
    refused,     /* no such user, or a wrong password */
    unavailable, /* the file cannot be read: a temporary failure */
};

class UserTable {
public:
    explicit UserTable(std::string path) : path_(std::move(path)) {}

    /* load - read the file now; false with *why when it cannot be read or a
     * line is malformed (the table is then empty). */
    bool load(std::string *why);
    /* verify - the user's password against the table (read again first when
     * the file changed). */
    Verdict verify(const std::string &user, const std::string &password);

private:
    /* fresh - the table matches the file; false when it cannot be read. */
    bool fresh();

    std::string path_;
    std::mutex mutex_;
    std::map<std::string, std::string> hashes_;
    struct timespec loaded_mtime_ = {0, 0};
    long long loaded_size_ = -1;
    bool loaded_ = false;
};

/* hash_password - a new salted hash of password ("$y$" yescrypt by default,
 * or "$6$" SHA-512); "" when the library cannot make one. */
std::string hash_password(const std::string &password, const char *prefix = "$y$");

/* strong_hash - whether a hash is of a kind the table takes. */
bool strong_hash(const std::string &hash);

} // namespace tolvane::host::listener

#endif
