/*
 * dates.cpp - the date entries of the callback table: get_timestamp (the
 * 8-byte local date-time record), format_date and current_date_text (RFC 5322
 * date texts in local time with the zone offset).
 *
 * Serves the module (delivery jobs, transcripts, Received and Date headers) and
 * the host's reports. Day and month names are English whatever the locale.
 * Return contract: 1 success, 0 failure; current_date_text gives its buffer.
 */
#include "system/host/services/dates.h"

#include <cstdio>
#include <ctime>

#include "platform/baselib.h"

namespace tolvane::host {

static const char *const DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char *const MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* date_text - RFC 5322 text of a broken-down local time. */
static void date_text(char *out, int32_t size, const struct tm &tm)
{
    long offset = tm.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    bounded_format(out, size, nullptr, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld",
                   DAY_NAMES[(tm.tm_wday % 7 + 7) % 7], tm.tm_mday,
                   MONTH_NAMES[(tm.tm_mon % 12 + 12) % 12], tm.tm_year + 1900, tm.tm_hour,
                   tm.tm_min, tm.tm_sec, sign, offset / 60, offset % 60);
}

/* rfc5322_date - date text of a time in seconds. */
std::string rfc5322_date(int64_t t)
{
    time_t tt = (time_t)t;
    struct tm tm;
    localtime_r(&tt, &tm);
    char buffer[HOST_DATE_TEXT_SIZE];
    date_text(buffer, sizeof buffer, tm);
    return buffer;
}

/* host_get_timestamp - the current local date and time as the 8-byte record. */
int TV_CDECL host_get_timestamp(DateTimeRecord *record)
{
    if (!record)
        return 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    int year = tm.tm_year;
    record->year = (uint8_t)(year < 0 ? 0 : (year > 255 ? 255 : year));
    record->month = (uint8_t)(tm.tm_mon + 1);
    record->day = (uint8_t)tm.tm_mday;
    record->hour = (uint8_t)tm.tm_hour;
    record->minute = (uint8_t)tm.tm_min;
    record->second = (uint8_t)tm.tm_sec;
    record->hundredths = (uint8_t)(ts.tv_nsec / 10000000);
    record->weekday = (uint8_t)tm.tm_wday;
    return 1;
}

/* host_format_date - the date text of the record (local time), or of now; out
 * holds HOST_DATE_TEXT_SIZE bytes. A record that names no real date gives 0 and
 * an empty text. */
int TV_CDECL host_format_date(int32_t zero, char *out, const DateTimeRecord *record)
{
    if (!out)
        return 0;
    out[0] = 0;
    struct tm tm = {};
    if (!record) {
        time_t now = time(nullptr);
        localtime_r(&now, &tm);
    } else {
        if (record->month < 1 || record->month > 12 || record->day < 1 || record->day > 31 ||
            record->hour > 23 || record->minute > 59 || record->second > 60)
            return 0;
        tm.tm_year = record->year;
        tm.tm_mon = record->month - 1;
        tm.tm_mday = record->day;
        tm.tm_hour = record->hour;
        tm.tm_min = record->minute;
        tm.tm_sec = record->second;
        tm.tm_isdst = -1;
        time_t t = mktime(&tm);
        if (t == (time_t)-1)
            return 0;
        localtime_r(&t, &tm);
    }
    date_text(out, HOST_DATE_TEXT_SIZE, tm);
    return 1;
}

/* host_current_date_text - the current date text into buffer (80 bytes). */
char *TV_CDECL host_current_date_text(char *buffer)
{
    if (buffer)
        host_format_date(0, buffer, nullptr);
    return buffer;
}

} // namespace tolvane::host
