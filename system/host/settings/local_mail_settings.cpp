/*
 * local_mail_settings.cpp - reading the [Host] keys of local mail (see
 * local_mail_settings.h). MYDESTINATION is a list of names separated by
 * commas or blanks; ADMIN_ADDRESS must be a whole address (local@domain);
 * HOP_LIMIT a count from 1 to 1000.
 *
 * Serves host_settings.cpp and `tolvane check`.
 */
#include "system/host/settings/local_mail_settings.h"

#include <cctype>

#include "system/host/services/address.h"
#include "system/host/util/files.h"
#include "system/host/util/text.h"

namespace tolvane::host {

namespace {

/* host_name_like - letters, digits, '-' and '.', not empty. */
bool host_name_like(const std::string &name)
{
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.')
        return false;
    for (unsigned char c : name)
        if (!isalnum(c) && c != '-' && c != '.')
            return false;
    return true;
}

/* split_names - the names of a list separated by commas or blanks. */
std::vector<std::string> split_names(const std::string &text)
{
    std::vector<std::string> names;
    std::string name;
    for (char c : text + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!name.empty())
                names.push_back(name);
            name.clear();
        } else {
            name += c;
        }
    }
    return names;
}

} // namespace

int read_local_mail_setting(const std::string &key, const std::string &value,
                            LocalMailSettings *settings, std::string *why)
{
    if (iequals(key, "MYORIGIN")) {
        if (!value.empty() && !host_name_like(value)) {
            *why = "MYORIGIN is a host name such as example.org";
            return 0;
        }
        settings->myorigin = value;
    } else if (iequals(key, "MYDESTINATION")) {
        std::vector<std::string> names = split_names(value);
        for (const std::string &n : names) {
            if (!host_name_like(n)) {
                *why = "MYDESTINATION is a list of host names; '" + n + "' is none";
                return 0;
            }
        }
        settings->mydestination = names;
    } else if (iequals(key, "ALIAS_FILE")) {
        settings->alias_file = value;
    } else if (iequals(key, "MAIL_SPOOL")) {
        if (value.empty() || value[0] != '/') {
            *why = "MAIL_SPOOL is an absolute directory such as /var/mail";
            return 0;
        }
        settings->mail_spool = value;
    } else if (iequals(key, "ADMIN_ADDRESS")) {
        std::string problem;
        if (!value.empty() && !valid_mailbox(value, &problem)) {
            *why = "ADMIN_ADDRESS is a whole address (local@domain): " + problem;
            return 0;
        }
        settings->admin_address = value;
    } else if (iequals(key, "HOP_LIMIT")) {
        long v = 0;
        bool digits = !value.empty() && value.size() <= 4;
        for (char c : value)
            digits = digits && isdigit((unsigned char)c);
        if (digits)
            v = std::stol(value);
        if (!digits || v < 1 || v > 1000) {
            *why = "HOP_LIMIT is a number from 1 to 1000";
            return 0;
        }
        settings->hop_limit = (int)v;
    } else {
        return -1;
    }
    return 1;
}

std::string mailname_origin(const std::string &file)
{
    std::string text;
    if (!read_file(file, &text))
        return "";
    std::vector<std::string> lines = split_lines(text);
    std::string first = lines.empty() ? "" : trim(lines[0]);
    return host_name_like(first) ? first : "";
}

} // namespace tolvane::host
