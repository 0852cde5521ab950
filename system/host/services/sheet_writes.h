/*
 * sheet_writes.h - the configuration sheet's writes pass on only what its
 * person changed. The sheet reads every variable when a page is made and
 * writes every one back on OK; a value changed elsewhere meanwhile (`tolvane
 * config set maxthreads 7` while the sheet is open) would be overwritten with
 * what the page showed. While a SheetWritesScope lives on a thread, the first
 * client that connects to the registry on that thread is such a sheet: what it
 * reads is remembered, and a write of the value it read is not passed on.
 *
 * The access list ("Config.acl", exchanged as a file) is compared by its
 * entries as the module reads them: a list written back with the same entries
 * leaves TOLVANEE.ACL as it was, byte for byte; a changed list gets back the
 * tail of every comment that the reading cut at a comma, where the entry is
 * still there.
 *
 * Serves registry.cpp (which calls the three hooks on every call) and the
 * console, which opens the sheet inside a scope. Return contract: see each.
 */
#ifndef TV_SYSTEM_HOST_SERVICES_SHEET_WRITES_H
#define TV_SYSTEM_HOST_SERVICES_SHEET_WRITES_H

#include <cstdint>

namespace tolvane::host {

/* SheetWritesScope - the next client to connect on this thread is a sheet;
 * what it read is forgotten when the scope ends. One at a time. */
class SheetWritesScope {
public:
    SheetWritesScope();
    ~SheetWritesScope();
    SheetWritesScope(const SheetWritesScope &) = delete;
    SheetWritesScope &operator=(const SheetWritesScope &) = delete;
};

/* sheet_connected - the registry made connection on this thread. */
void sheet_connected(uint32_t connection);
/* sheet_read - a get on connection answered rc into buffer (size words as given). */
void sheet_read(uint32_t connection, const char *name, const void *buffer, uint32_t size_low,
                uint32_t size_high, int32_t rc);
/* sheet_write_passes - false when a set on connection writes back what it read
 * (the registry then answers MV_DONE without calling the module); a file of
 * the access list may be rewritten in place with the comments' tails kept. */
bool sheet_write_passes(uint32_t connection, const char *name, const void *data, uint32_t size_low,
                        uint32_t size_high);

} // namespace tolvane::host

#endif
