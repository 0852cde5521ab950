/*
 * wire_size.cpp - a message's size as the module sends it and its 8-bit
 * bytes (see wire_size.h).
 *
 * Serves the queue store's backends (add_job) and the job walk (the bytes
 * read). Pure counting.
 */
#include "system/host/store/wire_size.h"

namespace tolvane::host {

/* content_length - the bytes of a line without its LF and the CRs before it. */
static size_t content_length(const char *line, size_t size)
{
    if (size > 0 && line[size - 1] == '\n')
        size--;
    while (size > 0 && line[size - 1] == '\r')
        size--;
    return size;
}

int64_t wire_size(const std::string &data)
{
    int64_t total = 0;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t lf = data.find('\n', pos);
        size_t next = lf == std::string::npos ? data.size() : lf + 1;
        total += (int64_t)content_length(data.data() + pos, next - pos) + WIRE_LINE_END;
        pos = next;
    }
    return total;
}

int64_t wire_size_of_piece(const char *piece, size_t size)
{
    if (size == 0 || piece[size - 1] != '\n')
        return (int64_t)size;
    return (int64_t)content_length(piece, size) + WIRE_LINE_END;
}

bool has_8bit(const std::string &data)
{
    for (unsigned char c : data)
        if (c > 127)
            return true;
    return false;
}

} // namespace tolvane::host
