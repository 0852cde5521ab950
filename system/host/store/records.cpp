/*
 * records.cpp - the text of a queue identifier, as the module, the reports and
 * the listings show it.
 */
#include "system/host/store/records.h"

#include <cstdio>

namespace tolvane::host {

/* job_id_text - the identifier of a queue id. */
std::string job_id_text(int64_t id)
{
    char buffer[24];
    snprintf(buffer, sizeof buffer, "%08llX", (unsigned long long)id);
    return buffer;
}

} // namespace tolvane::host
