/*
 * socket_io.h - what the control socket's server and client share: where the
 * socket of a base directory lives, its address, connecting to it, and reads
 * and writes bounded in size and time.
 */
#ifndef TV_SYSTEM_HOST_CONTROL_SOCKET_IO_H
#define TV_SYSTEM_HOST_CONTROL_SOCKET_IO_H

#include <cstddef>
#include <string>
#include <sys/un.h>

namespace tolvane::host {

/* control_socket_path - base/tolvane.sock. */
std::string control_socket_path(const std::string &base);
/* socket_address - the sockaddr of path; 0 when the path is too long. */
int socket_address(const std::string &path, struct sockaddr_un *address);
/* connect_to - a connected socket to path, or -1. */
int connect_to(const std::string &path);
/* read_until - bytes until a line feed (line: the line without it) or EOF,
 * at most max bytes, each wait at most timeout_ms; false on a time-out, an
 * error or too much. */
bool read_until(int fd, std::string *out, size_t max, int timeout_ms, bool line);
/* write_text - every byte, each wait at most timeout_ms. */
bool write_text(int fd, const std::string &text, int timeout_ms);

} // namespace tolvane::host

#endif
