/*
 * caught.h - what an exception in flight says, for the line that logs it:
 * caught_text, called only inside a handler, gives its what() when it is a
 * standard exception. Header only, so that the host and its libraries (the
 * listener) name a caught exception alike. Serves services/guard.cpp and the
 * listener's session boundary.
 */
#ifndef TV_SYSTEM_HOST_UTIL_CAUGHT_H
#define TV_SYSTEM_HOST_UTIL_CAUGHT_H

#include <exception>
#include <new>

namespace tolvane::host {

/* caught_text - inside a catch block only: the text of the exception in
 * flight, valid until the handler ends. */
inline const char *caught_text() noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return "out of memory";
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

} // namespace tolvane::host

#endif
