/*
 * settings_writer.h - writing the [TolvaneE] section back through the host.
 * Owned by config/settings_writer.cpp.
 */
#ifndef TV_CONFIG_SETTINGS_WRITER_H
#define TV_CONFIG_SETTINGS_WRITER_H

#include <cstdio>

void write_settings();
void write_resource_line(FILE *file, int string_id, ...);

#endif
