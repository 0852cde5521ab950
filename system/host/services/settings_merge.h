/*
 * settings_merge.h - merge_config_section of the callback table: one section
 * of TOLVANE.INI replaced by the keys of a section file, the other keys and
 * the comments kept, the file written anew atomically.
 */
#ifndef TV_SYSTEM_HOST_SERVICES_SETTINGS_MERGE_H
#define TV_SYSTEM_HOST_SERVICES_SETTINGS_MERGE_H

#include <string>

#include "platform/host_interface.h"

namespace tolvane::host {

int TV_CDECL host_merge_config_section(const char *section, const char *file);
/* merge_section_text - the INI text with section's keys replaced by those of the
 * section file text (keys and comments of the section kept). */
std::string merge_section_text(const std::string &ini, const std::string &section,
                               const std::string &section_file);

} // namespace tolvane::host

#endif
