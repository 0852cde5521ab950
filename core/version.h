/*
 * version.h - the module's product name and version, as the console banner and
 * the Received header of every message name them.
 */
#ifndef TV_CORE_VERSION_H
#define TV_CORE_VERSION_H

#define MODULE_PRODUCT "Tolvane/32"
#define MODULE_VERSION "4.91.226"

#endif
