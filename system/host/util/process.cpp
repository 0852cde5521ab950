/*
 * process.cpp - the start time of a process, read from field 22 of
 * /proc/PID/stat (the lease owners of the queue store are named by pid and
 * start time, so a reused pid is never taken for the owner).
 */
#include "system/host/util/process.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "system/host/util/files.h"

namespace tolvane::host {

/* process_start_ticks - field 22 of /proc/PID/stat; 0 for a zombie. */
uint64_t process_start_ticks(int pid)
{
    if (pid <= 0)
        return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    std::string text;
    if (!read_file(path, &text))
        return 0;
    size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return 0;
    /* after the command name in parentheses come field 3 (the state), 4, ... */
    std::vector<std::string> fields;
    size_t i = paren + 1;
    while (i < text.size() && fields.size() < 20) {
        while (i < text.size() && text[i] == ' ')
            i++;
        size_t b = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\n')
            i++;
        if (i > b)
            fields.push_back(text.substr(b, i - b));
        else
            break;
    }
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X")
        return 0;
    return strtoull(fields[19].c_str(), nullptr, 10);
}

} // namespace tolvane::host
