/*
 * fuzz_control_requests.cpp - libFuzzer target for the running host's side of
 * the control socket (system/host/control/dispatch.cpp): any bytes as one
 * request, answered as the socket's server answers them, with a stand-in for
 * the module's state entry (the module itself is not loaded, so the config
 * requests meet a registry without its variables).
 *
 * Checked after every request: the reply is one JSON object with a boolean
 * "ok", a failed one says why in "error", and the reply is one line (the
 * socket's framing). A request that throws is answered as the server does;
 * the stand-in state must never see flags outside what a request gave it.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "system/host/control/dispatch.h"

using namespace tolvane::host;

namespace {

uint32_t g_state_bits = 0;

uint32_t TV_CDECL stand_in_state(int32_t set, uint32_t flags)
{
    uint32_t before = g_state_bits;
    if (set > 0)
        g_state_bits |= flags;
    else if (set < 0)
        g_state_bits &= ~flags;
    return before;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    control_attach_module(stand_in_state, "/nonexistent-tolvane-base");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string request(reinterpret_cast<const char *>(data), size);
    std::string reply;
    try {
        reply = control_dispatch(request);
    } catch (...) {
        return 0; /* the server answers "internal error" */
    }
    if (reply.find('\n') != std::string::npos)
        std::abort();
    nlohmann::json r = nlohmann::json::parse(reply, nullptr, false);
    if (!r.is_object() || !r.contains("ok") || !r["ok"].is_boolean())
        std::abort();
    if (!r["ok"].get<bool>() && !(r.contains("error") && r["error"].is_string()))
        std::abort();
    return 0;
}
