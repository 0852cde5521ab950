/*
 * header_correction.cpp - completing From and Reply-To addresses that lack a
 * domain. scan_sender_headers reads the message's header section once and
 * builds a replacement for the From header and one for the Reply-To header;
 * correct_address_header does the work for one header: every address without
 * a domain gets the host's local domain, and a Comment line in front of the
 * rewritten header says that the mail host corrected it.
 *
 * Serves the mail transaction, which sends a replacement in place of the
 * header and drops the header's folded lines.
 *
 * Limits: header lines are read 1020 characters at a time; a header and its
 * folds are collected into 1024 bytes (the folds only while room is left); a
 * completed address must fit into 255 characters - one that would not keeps
 * its text uncompleted; the replacement stops taking addresses once it has
 * reached 8064 characters, and is folded after any address that leaves its
 * line longer than 80 characters. The caller gets at most size-1 characters,
 * cut after the last whole address that fits, never inside an address or a
 * fold; when not even the first address fits, no replacement is given.
 *
 * Return contract: scan_sender_headers always 1 (an output stays empty when its
 * header is absent or needs no correction); correct_address_header 0 when the
 * header holds no address, else 1 (the output filled only when an address was
 * completed).
 * Talks to the host (g_host: message lines, address parsing, the local domain)
 * and the base library (the address list, bounded copies).
 */
#include "smtp/header_correction.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/host_interface.h"
#include "core/module_state.h"
#include "platform/baselib.h"

namespace {

constexpr int kLineBuffer = 1024;
constexpr int kLineRead = 1020;
constexpr int kHeaderBuffer = 1024;
constexpr int kFoldRoom = 1022;
constexpr int kAddressLimit = 255;
constexpr int kCompletedBuffer = 256;
constexpr size_t kFoldAfter = 80;

/* The two headers: name as it begins the line, and what the replacement says. */
const char *const kHeaderNames[] = {"FROM:", "REPLY-TO:"};
const int kHeaderKinds[] = {HEADER_FROM, HEADER_REPLY_TO};

// header_kind - HEADER_FROM or HEADER_REPLY_TO for a line that begins one of
// them (case ignored), else 0.
int header_kind(const char *line)
{
    for (int i = 0; i < 2; i++)
        if (strncasecmp(line, kHeaderNames[i], std::strlen(kHeaderNames[i])) == 0)
            return kHeaderKinds[i];
    return 0;
}

// read_header_line - the next message line into line, cut to 1020 characters;
// 0 at the end of the data.
int read_header_line(JobHandle job, char *line)
{
    if (g_host->job_read_line(job, line, kLineRead) < 1)
        return 0;
    line[kLineRead] = '\0';
    return 1;
}

// ends_headers - whether a line ends the header section.
bool ends_headers(const char *line)
{
    return line[0] == '\0' || line[0] == '\r' || line[0] == '\n';
}

// completed_address - the address with the local domain, or an empty text when
// it would not fit into 255 characters (the address then stays as it is).
void completed_address(char *out, const char *bare, const char *domain, const char *name)
{
    int cut = 0;
    if (name[0])
        bounded_format(out, kCompletedBuffer, &cut, "<%s@%s> (%s)", bare, domain, name);
    else
        bounded_format(out, kCompletedBuffer, &cut, "%s@%s", bare, domain);
    if (cut)
        out[0] = '\0';
}

// free_addresses - free every address copy and delete the list.
void free_addresses(ItemList *list)
{
    for (ListNode *n = list->first; n; n = n->next) {
        std::free(n->data);
        n->data = nullptr;
    }
    del_list(list);
}

// deliver_replacement - copy at most size-1 characters of text into out, ending
// after the last address end that fits (empty when none does).
void deliver_replacement(const std::string &text, const std::vector<size_t> &ends, char *out,
                         int size)
{
    size_t room = static_cast<size_t>(size - 1);
    size_t keep = 0;
    for (size_t end : ends)
        if (end <= room)
            keep = end;
    bounded_copy(out, size, text.c_str(), static_cast<int32_t>(keep));
}

} // namespace

// correct_address_header - the replacement for one From (kind 1) or Reply-To
// (kind 2) header, when one of its addresses lacks a domain.
int correct_address_header(const char *header, int kind, char *out, int size)
{
    if (out && size > 0)
        out[0] = '\0';
    if (!header || !out || size < 1)
        return 0;
    size_t skip = kind == HEADER_FROM ? 5 : 9;
    const char *value = std::strlen(header) >= skip ? skipws(header + skip) : "";

    ItemList list;
    setup_list(&list, sizeof(char *), 0, 0);
    char address[HOST_ADDRESS_TEXT_SIZE];
    intptr_t state = 0;
    for (;;) {
        address[0] = '\0';
        state = g_host->next_address(address, value, state);
        address[sizeof address - 1] = '\0';
        if (address[0] == '\0')
            break;
        char *copy = strdup(address);
        if (!copy || !add_list_item_a(&list, copy, ALLOC_HEADER_ADDRESS)) {
            std::free(copy);
            break;
        }
    }
    if (list.count == 0) {
        free_addresses(&list);
        return 0;
    }

    const char *domain = nullptr;
    int replaced = 0;
    for (ListNode *n = list.first; n; n = n->next) {
        char bare[kAddressLimit + 1];
        bare[0] = '\0';
        g_host->parse_address(bare, static_cast<const char *>(n->data), kAddressLimit);
        bare[kAddressLimit] = '\0';
        if (bare[0] == '\0' || std::strcmp(bare, "<>") == 0 || std::strchr(bare, '@'))
            continue;
        if (!domain) {
            domain =
                reinterpret_cast<const char *>(g_host->get_host_value(HOST_VALUE_LOCAL_DOMAIN));
            if (!domain)
                domain = "";
        }
        char name[kAddressLimit + 1];
        name[0] = '\0';
        g_host->parse_full_name(name, static_cast<const char *>(n->data), kAddressLimit);
        name[kAddressLimit] = '\0';
        char completed[kCompletedBuffer];
        completed_address(completed, bare, domain, name);
        if (!completed[0])
            continue; /* too long to complete: left as the header had it */
        char *copy = strdup(completed);
        if (!copy)
            continue;
        std::free(n->data);
        n->data = copy;
        replaced++;
    }

    if (replaced > 0) {
        const char *first = static_cast<const char *>(list.first->data);
        std::string text = kind == HEADER_FROM
                               ? "Comment: 'From' field corrected by mail host "
                               : "Comment: 'Reply-to' header corrected by mail host ";
        text += domain;
        text += kind == HEADER_FROM ? ".\r\nFrom: " : ".\r\nReply-to: ";
        text += first;
        size_t line = std::strlen(first) + (kind == HEADER_FROM ? 6 : 10);
        std::vector<size_t> ends{text.size()};
        for (ListNode *n = list.first->next; n && text.size() < HEADER_REPLACEMENT_LIMIT;
             n = n->next) {
            const char *next = static_cast<const char *>(n->data);
            if (line > kFoldAfter) {
                text += ",\r\n ";
                line = 1;
            } else {
                text += ", ";
                line += 2;
            }
            text += next;
            line += std::strlen(next);
            ends.push_back(text.size());
        }
        deliver_replacement(text, ends, out, size);
    }

    free_addresses(&list);
    return 1;
}

// scan_sender_headers - read the header section once and build the From and
// Reply-To replacements; the last occurrence of a header decides. Whether a
// Date field is missing is told only for a header section that ends.
int scan_sender_headers(JobHandle job, char *from_out, char *reply_to_out, int size,
                        bool *lacks_date)
{
    if (lacks_date)
        *lacks_date = false;
    if (size < 1)
        return 1;
    from_out[0] = '\0';
    reply_to_out[0] = '\0';

    char line[kLineBuffer];
    char header[kHeaderBuffer];
    bool date_seen = false;
    if (!read_header_line(job, line))
        return 1;
    for (;;) {
        if (ends_headers(line)) {
            if (lacks_date)
                *lacks_date = !date_seen;
            return 1;
        }
        int kind = header_kind(line);
        if (!kind) {
            date_seen = date_seen || strncasecmp(line, "DATE:", 5) == 0;
            if (!read_header_line(job, line))
                return 1;
            continue;
        }
        trim_newline(line);
        bounded_copy(header, sizeof header, line, kHeaderBuffer - 1);
        size_t length = std::strlen(header);
        long room = kFoldRoom - static_cast<long>(length);

        /* Collect the folded lines while room is left; the room falls by the
         * full length of every fold, appended or not. */
        for (;;) {
            if (!read_header_line(job, line))
                return 1; /* the data ends inside the header: no correction */
            if (line[0] != ' ' && line[0] != '\t')
                break;
            trim_newline(line);
            long fold = static_cast<long>(std::strlen(line));
            if (room > 0) {
                size_t take = static_cast<size_t>(fold < room ? fold : room);
                std::memcpy(header + length, line, take);
                length += take;
                header[length] = '\0';
            }
            room -= fold;
        }
        correct_address_header(header, kind, kind == HEADER_FROM ? from_out : reply_to_out, size);
        /* the line that ended the header is handled as a fresh one */
    }
}
