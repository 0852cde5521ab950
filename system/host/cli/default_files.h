/*
 * default_files.h - the files `tolvane init` writes: TOLVANE.INI with every
 * setting commented, and the transcript template TE_TS.TOL.
 */
#ifndef TV_SYSTEM_HOST_CLI_DEFAULT_FILES_H
#define TV_SYSTEM_HOST_CLI_DEFAULT_FILES_H

#include <string>

namespace tolvane::host::cli {

/* default_ini - TOLVANE.INI for a mail host named myname, its queue in
 * queue_database (empty: SQLite in the base directory). */
std::string default_ini(const std::string &myname, const std::string &queue_database = "");
/* default_transcript_template - TE_TS.TOL. */
std::string default_transcript_template();

} // namespace tolvane::host::cli

#endif
