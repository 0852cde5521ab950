/*
 * local_mail_settings.cpp - the helpers of the [Host] keys of local mail
 * (see local_mail_settings.h): host names, lists of names, /etc/mailname.
 *
 * Serves the rows' readers (host_setting_rows.cpp) and the local delivery.
 */
#include "system/host/settings/local_mail_settings.h"

#include <cctype>

#include "system/host/util/files.h"
#include "system/host/util/text.h"

namespace tolvane::host {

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
