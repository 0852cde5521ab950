/*
 * wire_size.h - what a message's data measures as the module sends it: every
 * line with CR LF at its end (RFC 1870 counts the message so; the stuffing
 * dots and the end marker are not counted), and whether it holds bytes above
 * 127 (the module then declares BODY=8BITMIME, RFC 6152).
 *
 * The module sends each line it reads without its trailing CRs and LF and
 * puts CR LF after it, also after a last line that had no line end. The store
 * records both values when a job is added; the job walk counts the bytes the
 * module read in the same measure, so that the two compare.
 */
#ifndef TV_SYSTEM_HOST_STORE_WIRE_SIZE_H
#define TV_SYSTEM_HOST_STORE_WIRE_SIZE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvane::host {

/* wire_size - the data's size with every line ended by CR LF. */
int64_t wire_size(const std::string &data);
/* wire_size_of_piece - the share of one piece the data was read in (a line
 * with its line end, or a part of a longer line without one): its bytes, a
 * line end counted as two. The last piece of data without a final line end
 * takes the two more when the reading ends (WIRE_LINE_END). */
int64_t wire_size_of_piece(const char *piece, size_t size);
/* The share of a line end on the wire. */
inline constexpr int64_t WIRE_LINE_END = 2;
/* has_8bit - a byte above 127 in the data. */
bool has_8bit(const std::string &data);

} // namespace tolvane::host

#endif
