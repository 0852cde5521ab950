/*
 * server.h - the control socket of a running host (base/tolvane.sock, owner
 * only): one JSON request line in, one JSON reply line out.
 */
#ifndef TV_SYSTEM_HOST_CONTROL_SERVER_H
#define TV_SYSTEM_HOST_CONTROL_SERVER_H

#include <string>

namespace tolvane::host {

/* The handler the running host installs: request text to reply text; peer
 * names the client as the kernel vouches for it ("uid 1000 (ann), pid 4242"). */
using ControlHandler = std::string (*)(const std::string &request, const std::string &peer);

/* control_listen - bind the socket (owner only); -1 with *error. A live socket of
 * another run gives -2. */
int control_listen(const std::string &base, std::string *error);
/* control_serve_start / control_serve_stop - the thread answering requests. */
int control_serve_start(int listen_fd, ControlHandler handler);
void control_serve_stop();

} // namespace tolvane::host

#endif
