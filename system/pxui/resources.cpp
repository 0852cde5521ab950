/*
 * resources.cpp - a module's string resources and dialog templates, read from
 * its ModuleResources record (the module's instance handle): wr_load_string,
 * wr_find_dialog.
 *
 * Serves the module (captions, labels, formats) and the dialog builder
 * (dialogs.cpp). Return contract: wr_load_string gives the length copied, 0 when
 * there is no such string (the buffer emptied); wr_find_dialog the template or 0.
 * Talks to bounded_copy of the base library.
 */
#include "platform/baselib.h"
#include "platform/winrt.h"

#include <strings.h>

extern "C" {

// wr_load_string - copy string id of the instance, at most size-1 characters.
int TV_CDECL wr_load_string(Instance instance, int32_t id, char *buffer, int32_t size)
{
    if (!buffer || size < 1)
        return 0;
    buffer[0] = 0;
    if (!instance || !instance->strings)
        return 0;
    for (int32_t i = 0; i < instance->string_count; i++) {
        const StringResource &s = instance->strings[i];
        if (s.id == id)
            return bounded_copy(buffer, size, s.text, -1);
    }
    return 0;
}

// wr_find_dialog - the instance's dialog template called name (case ignored).
const DialogTemplate *TV_CDECL wr_find_dialog(Instance instance, const char *name)
{
    if (!instance || !instance->dialogs || !name)
        return nullptr;
    for (int32_t i = 0; i < instance->dialog_count; i++) {
        const DialogTemplate &d = instance->dialogs[i];
        if (d.name && strcasecmp(d.name, name) == 0)
            return &d;
    }
    return nullptr;
}

} // extern "C"
