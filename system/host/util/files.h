/*
 * files.h - whole-file reads and durable writes, directory creation and the
 * fsync of a directory entry, for every part of the host.
 *
 * Return contract: 1 success, 0 failure (errno tells why).
 */
#ifndef TV_SYSTEM_HOST_UTIL_FILES_H
#define TV_SYSTEM_HOST_UTIL_FILES_H

#include <cstddef>
#include <string>

namespace tolvane::host {

/* read_file - the whole content of path. */
int read_file(const std::string &path, std::string *content);
/* write_all - every byte of data to fd (a write cut by a signal goes on). */
int write_all(int fd, const char *data, size_t size);
/* write_file_durable - content under a temporary name beside path, fsynced,
 * renamed over path, and the directory fsynced. */
int write_file_durable(const std::string &path, const std::string &content, int mode);
/* link_target_path - the file path leads to through symbolic links (a settings
 * file of the base that links to /etc/tolvane is written there, not replaced
 * by a file of its own); path itself when it leads nowhere. */
std::string link_target_path(const std::string &path);
/* Whether write_new_file_durable fsyncs the new file's directory too: not for a
 * file that is renamed into another directory at once, whose fsync makes it
 * durable there. */
enum class NewEntry { synced, renamed_later };
/* write_new_file_durable - create path (O_EXCL) with content and mode, fsync it
 * (and its directory unless entry says otherwise); 1 written, 2 kept (it
 * exists), 0 failed (nothing left). */
int write_new_file_durable(const std::string &path, const std::string &content, int mode,
                           NewEntry entry = NewEntry::synced);
/* fsync_directory - fsync the directory that holds path. */
int fsync_directory(const std::string &path);
/* make_directory - mkdir -p with the mode for new directories. */
int make_directory(const std::string &path, int mode);

} // namespace tolvane::host

#endif
