/*
 * module_entry.h - the seven entry points a protocol module exports, as the host
 * binds them with wr_get_proc_address after loading the module.
 *
 * _tpmi_init 1 when the module can run, 0 when it cannot (the host then does not
 * call _tpmi_startup); _tpmi_startup and _tpmi_shutdown 1; _tpmi_state the state
 * bits as they were when the call began; _tpmi_can_process always 0;
 * _tpmi_create_dialog the status window or 0.
 */
#ifndef TV_PLATFORM_MODULE_ENTRY_H
#define TV_PLATFORM_MODULE_ENTRY_H

#include "platform/host_interface.h"
#include "platform/winrt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int(TV_CDECL *TpmiInit)(const char *module_path, const HostInterface *host,
                                ModuleRecord *record);
typedef int(TV_CDECL *TpmiStartup)(ModuleRecord *record);
typedef uint32_t(TV_CDECL *TpmiState)(int32_t set, uint32_t flags);
typedef int(TV_CDECL *TpmiShutdown)(int32_t flag);
typedef int(TV_CDECL *TpmiConfig)();
typedef int(TV_CDECL *TpmiCanProcess)(intptr_t a, intptr_t b);
typedef Window *(TV_CDECL *TpmiCreateDialog)(Window *parent);

#ifdef __cplusplus
}
#endif

#endif
