/*
 * submission_settings.cpp - reading the [Host] keys of submission (see
 * submission_settings.h): one row per key in KEYS, each with the reader of its
 * value; sizes take a K, M or G suffix (1024-based), durations those of
 * parse_duration, flags 0 or 1.
 *
 * Serves host_settings.cpp and `tolvane check`. Return contract in the header.
 */
#include "system/host/settings/submission_settings.h"

#include <cctype>

#include "system/host/settings/host_settings.h"
#include "system/host/util/text.h"

namespace tolvane::host {

namespace {

/* parse_count - decimal digits from min to max. */
bool parse_count(const std::string &text, long long min, long long max, long long *value)
{
    if (text.empty() || text.size() > 12)
        return false;
    long long v = 0;
    for (char c : text) {
        if (!isdigit((unsigned char)c))
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < min || v > max)
        return false;
    *value = v;
    return true;
}

/* parse_size - a count of bytes with an optional K, M or G. */
bool parse_size(const std::string &text, long long *bytes)
{
    std::string digits = text;
    long long factor = 1;
    if (!digits.empty()) {
        char unit = (char)toupper((unsigned char)digits.back());
        factor = unit == 'K' ? 1024LL : unit == 'M' ? 1024LL * 1024 : unit == 'G' ? 1LL << 30 : 1;
        if (factor > 1)
            digits.pop_back();
    }
    long long v = 0;
    if (!parse_count(trim(digits), 0, 1LL << 40, &v))
        return false;
    *bytes = v * factor;
    return true;
}

/* read_count - a count key's value from min to max into *out; the reason names
 * the key and its range. */
template <typename T>
bool read_count(const std::string &value, const char *key, long long min, long long max, T *out,
                std::string *why)
{
    long long n = 0;
    if (!parse_count(value, min, max, &n)) {
        *why = std::string(key) + " is a number from " + std::to_string(min) + " to " +
               std::to_string(max);
        return false;
    }
    *out = (T)n;
    return true;
}

/* read_duration - a duration key's value from 1s to max seconds into *out;
 * the reason names the key and its range (shown as max_text). */
bool read_duration(const std::string &value, const char *key, int64_t max, const char *max_text,
                   int64_t *out, std::string *why)
{
    int64_t seconds = 0;
    if (!parse_duration(value, &seconds) || seconds < 1 || seconds > max) {
        *why = std::string(key) + " is a duration from 1s to " + max_text;
        return false;
    }
    *out = seconds;
    return true;
}

using Reader = bool (*)(const std::string &value, SubmissionSettings *s, std::string *why);

struct Key {
    const char *name;
    Reader read;
};

const Key KEYS[] = {
    {"LISTEN", [](const std::string &v, SubmissionSettings *s,
                  std::string *why) { return listener::parse_endpoints(v, &s->listen, why); }},
    {"LISTEN_ANY",
     [](const std::string &v, SubmissionSettings *s, std::string *why) {
         if (v != "0" && v != "1") {
             *why = "LISTEN_ANY is 0 or 1";
             return false;
         }
         s->listen_any = v == "1";
         return true;
     }},
    {"MYNETWORKS",
     [](const std::string &v, SubmissionSettings *s, std::string *why) {
         return listener::parse_networks(v, &s->mynetworks, why);
     }},
    {"MAX_MESSAGE_SIZE",
     [](const std::string &v, SubmissionSettings *s, std::string *why) {
         long long bytes = 0;
         if (!parse_size(v, &bytes) || bytes < 1024 || bytes > (long long)SUBMISSION_SIZE_MAX) {
             *why = "MAX_MESSAGE_SIZE is a size from 1K to 64M (such as 10M)";
             return false;
         }
         s->max_message_size = (std::size_t)bytes;
         return true;
     }},
    {"MAX_RECIPIENTS",
     [](const std::string &v, SubmissionSettings *s, std::string *why) {
         return read_count(v, "MAX_RECIPIENTS", 1, 100000, &s->max_recipients, why);
     }},
    {"LISTEN_CERT",
     [](const std::string &v, SubmissionSettings *s, std::string *why) {
         s->tls_certificate = v;
         return true;
     }},
    {"LISTEN_KEY",
     [](const std::string &v, SubmissionSettings *s, std::string *why) {
         s->tls_key = v;
         return true;
     }},
    {"LISTEN_USERS",
     [](const std::string &v, SubmissionSettings *s, std::string *why) {
         s->users_file = v;
         return true;
     }},
    {"LISTEN_MAX_CONNECTIONS",
     [](const std::string &v, SubmissionSettings *s, std::string *why) {
         return read_count(v, "LISTEN_MAX_CONNECTIONS", 1, 10000, &s->max_connections, why);
     }},
    {"LISTEN_MAX_PER_CLIENT",
     [](const std::string &v, SubmissionSettings *s, std::string *why) {
         return read_count(v, "LISTEN_MAX_PER_CLIENT", 1, 10000, &s->max_connections_per_client,
                           why);
     }},
    {"LISTEN_TIMEOUT",
     [](const std::string &v, SubmissionSettings *s, std::string *why) {
         return read_duration(v, "LISTEN_TIMEOUT", 3600, "1h (such as 5m)", &s->timeout, why);
     }},
    {"LISTEN_SESSION_TIME",
     [](const std::string &v, SubmissionSettings *s, std::string *why) {
         return read_duration(v, "LISTEN_SESSION_TIME", 86400, "1d (such as 30m)", &s->session_time,
                              why);
     }},
};

} // namespace

int read_submission_setting(const std::string &key, const std::string &value,
                            SubmissionSettings *settings, std::string *why)
{
    for (const Key &k : KEYS)
        if (iequals(key, k.name))
            return k.read(value, settings, why) ? 1 : 0;
    return -1;
}

int check_submission_setting(const std::string &key, const std::string &value, std::string *why)
{
    SubmissionSettings scratch;
    return read_submission_setting(key, value, &scratch, why);
}

} // namespace tolvane::host
