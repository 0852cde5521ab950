/*
 * general_log.h - the general log file named by LOGFILE: one line per event,
 * kept open and opened by its name again when it changes or moves. Owned by
 * diag/general_log.cpp.
 */
#ifndef TV_DIAG_GENERAL_LOG_H
#define TV_DIAG_GENERAL_LOG_H

#include <cstdint>

#define GENERAL_LOG_TEXT 1084

/* log_line - 1 when a line was written, 0 when the setting is unset or the file
 * cannot be opened. tag -1 is replaced by the calling thread's identifier. */
int log_line(const char *log_file_setting, long tag, char class_letter, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

#endif
