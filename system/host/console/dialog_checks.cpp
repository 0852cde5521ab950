/*
 * dialog_checks.cpp - the checks before a dialog's OK (dialog_checks.h): a
 * table of the module's dialogs and fields whose texts go into a file of a
 * fixed format, and the format's rules (access_list_lines.cpp).
 *
 * Serves window_json.cpp. Talks to the window layer (the dialog's template
 * and its fields).
 */
#include "system/host/console/dialog_checks.h"

#include <cstring>

#include "system/host/check/access_list_lines.h"

namespace tolvane::host {

namespace {

/* A field of a dialog whose text the access list's format must hold. */
struct CheckedField {
    const char *dialog; /* template name */
    int32_t item;
    bool pattern; /* the entry's pattern, else its comment */
};

const CheckedField kCheckedFields[] = {
    {"ACLE", 101, true},
    {"ACLE", 102, false},
};

} // namespace

std::string dialog_ok_refusal(Window *dialog)
{
    char name[64];
    wr_get_template_name(dialog, name, sizeof name);
    for (const CheckedField &f : kCheckedFields) {
        if (std::strcmp(name, f.dialog) != 0)
            continue;
        std::string text(WR_EDIT_TEXT_MAX + 1, '\0'); /* an edit's longest text */
        wr_get_dlg_item_text(dialog, f.item, text.data(), static_cast<int32_t>(text.size()));
        std::string why = acl_text_refusal(text.c_str(), f.pattern);
        if (!why.empty())
            return why;
    }
    return "";
}

} // namespace tolvane::host
