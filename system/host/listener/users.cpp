/*
 * users.cpp - the listener's users file: reading and checking it, verifying a
 * password with crypt(3) (libxcrypt, the reentrant crypt_rn), making new
 * hashes.
 *
 * Serves session.cpp. A user who does not exist costs the same hashing as one
 * who does, so the time of an answer tells nothing about which names exist.
 * Return contract in users.h.
 */
#include "system/host/listener/users.h"

#include <crypt.h>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>

#include <openssl/crypto.h>

namespace tolvane::host::listener {

namespace {

const char *const STRONG_PREFIXES[] = {"$y$", "$gy$", "$7$", "$2b$", "$2y$", "$6$"};

/* crypt_text - crypt(3) of password with setting (a salt or a whole hash);
 * "" on failure. */
std::string crypt_text(const std::string &password, const std::string &setting)
{
    auto data = std::make_unique<crypt_data>();
    memset(data.get(), 0, sizeof *data);
    const char *out = crypt_rn(password.c_str(), setting.c_str(), data.get(), (int)sizeof *data);
    std::string text = out && out[0] != '*' ? out : "";
    explicit_bzero(data.get(), sizeof *data);
    return text;
}

/* stand_in_hash - a hash to spend the same time on for unknown users. */
const std::string &stand_in_hash()
{
    static const std::string hash = hash_password("no such user");
    return hash;
}

} // namespace

bool strong_hash(const std::string &hash)
{
    for (const char *p : STRONG_PREFIXES)
        if (hash.rfind(p, 0) == 0)
            return hash.size() > strlen(p) + 8;
    return false;
}

std::string hash_password(const std::string &password, const char *prefix)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, (int)sizeof salt))
        return "";
    return crypt_text(password, salt);
}

bool UserTable::load(std::string *why)
{
    std::lock_guard<std::mutex> guard(mutex_);
    hashes_.clear();
    loaded_ = false;
    struct stat st;
    std::ifstream in(path_);
    if (!in || stat(path_.c_str(), &st) != 0) {
        *why = "cannot read the users file " + path_;
        return false;
    }
    std::map<std::string, std::string> table;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::size_t colon = line.find(':');
        std::string where = path_ + " line " + std::to_string(number) + ": ";
        if (colon == std::string::npos || colon == 0) {
            *why = where + "not NAME:HASH";
            return false;
        }
        std::string name = line.substr(0, colon), hash = line.substr(colon + 1);
        if (!strong_hash(hash)) {
            *why = where + "the hash of '" + name +
                   "' is not a yescrypt or SHA-512 crypt hash (make one with "
                   "mkpasswd -m yescrypt or openssl passwd -6)";
            return false;
        }
        table[name] = hash;
    }
    hashes_ = std::move(table);
    loaded_mtime_ = st.st_mtim;
    loaded_size_ = (long long)st.st_size;
    loaded_ = true;
    return true;
}

bool UserTable::fresh()
{
    struct stat st;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stat(path_.c_str(), &st) != 0)
            return false;
        if (loaded_ && st.st_mtim.tv_sec == loaded_mtime_.tv_sec &&
            st.st_mtim.tv_nsec == loaded_mtime_.tv_nsec && (long long)st.st_size == loaded_size_)
            return true;
    }
    std::string why;
    return load(&why);
}

Verdict UserTable::verify(const std::string &user, const std::string &password)
{
    if (!fresh())
        return Verdict::unavailable;
    std::string hash;
    bool known = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = hashes_.find(user);
        known = it != hashes_.end();
        hash = known ? it->second : stand_in_hash();
    }
    std::string computed = crypt_text(password, hash);
    bool match = !computed.empty() && computed.size() == hash.size() &&
                 CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
    return known && match ? Verdict::accepted : Verdict::refused;
}

} // namespace tolvane::host::listener
