/*
 * stored_subject.cpp - the Subject a job is kept with (stored_subject.h),
 * read with the queueing code's own header parser.
 */
#include "system/host/store/stored_subject.h"

#include <strings.h>

#include "system/host/queue/message_headers.h"
#include "system/host/util/text.h"

namespace tolvane::host {

std::string stored_subject(std::string_view message)
{
    for (const Header &h : parse_headers(message, header_end(message))) {
        if (strcasecmp(h.name.c_str(), "Subject") != 0)
            continue;
        std::string value = trim(h.value);
        if (value.size() <= SUBJECT_STORED_MAX)
            return value;
        size_t end = SUBJECT_STORED_MAX;
        while (end > 0 && ((unsigned char)value[end] & 0xc0) == 0x80)
            end--; /* value[end] begins the sequence that does not fit */
        return value.substr(0, end);
    }
    return "";
}

} // namespace tolvane::host
