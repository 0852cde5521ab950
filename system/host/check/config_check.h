/*
 * config_check.h - `tolvane check`: TOLVANE.INI and TOLVANEE.ACL read as the
 * delivery module and the host read them, and every problem found, with the
 * file and line it stands on.
 *
 * The module's sections ([GENERAL], [TolvaneE]) are read with its rules: lines
 * in pieces of 179 characters, every line with a colon a setting (comments too),
 * the first header of a section the one used; [Host] with the host's rules. The
 * access list with the module's: pieces of 511 characters, comma-separated
 * fields, the first matching entry decides.
 *
 * Return contract: the check functions append findings and give their count;
 * none means clean. Nothing is changed on disk.
 */
#ifndef TV_SYSTEM_HOST_CHECK_CONFIG_CHECK_H
#define TV_SYSTEM_HOST_CHECK_CONFIG_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/abi.h"
#include "system/host/settings/host_setting_rows.h"

namespace tolvane::host {

/* CheckFinding - one problem: the file's name in the base directory, the line
 * (0: the file as a whole) and what is wrong, in words for the administrator;
 * stops_run when the delivery module refuses to start on it (`tolvane run`
 * ends at once). */
struct CheckFinding {
    std::string file;
    int line = 0;
    std::string text;
    bool stops_run = false;
};

/* The host's own readers of values, handed in by the caller so that [Host]
 * values and log file names are judged exactly as the host reads them. */
struct HostValueReaders {
    int (*duration)(const std::string &text, int64_t *seconds);
    int (*schedule)(const std::string &text, std::vector<int64_t> *schedule);
    /* make_log_path: the setting with its date fields, TV_PATH_MAX bytes */
    int(TV_CDECL *log_path)(char *out, const char *setting);
    /* a [Host] value as the host reads it: 1 good, 0 bad (*why), -1 unknown; null: unchecked */
    int (*submission)(const std::string &key, const std::string &value, std::string *why) = nullptr;
    /* a [DKIM] line: why its key cannot sign, "" when it can; null: unchecked */
    std::string (*dkim_key)(const std::string &base, const std::string &domain,
                            const std::string &value) = nullptr;
    /* a relay's name: why it does not resolve as the module would resolve it,
     * "" when it does; null: unchecked */
    std::string (*relay_name)(const std::string &base, const std::string &host) = nullptr;
    /* the [Host] keys, their kinds and ranges (host_setting_rows) */
    std::span<const HostSettingRow> host_rows;
};

/* check_settings_file - base/TOLVANE.INI: sections, keywords, values, and the
 * files and directories the values name. */
int check_settings_file(const std::string &base, const HostValueReaders &readers,
                        std::vector<CheckFinding> *findings);
/* check_access_list - base/TOLVANEE.ACL (absent is clean: the list is empty). */
int check_access_list(const std::string &base, std::vector<CheckFinding> *findings);
/* check_known_keywords - every keyword the check knows with these [Host] rows,
 * as "SECTION KEYWORD" in the section's spelling ("TolvaneE POLL"), in table
 * order. */
std::vector<std::string> check_known_keywords(std::span<const HostSettingRow> host_rows);
/* check_finding_text - "FILE:LINE: text" (or "FILE: text" for the whole file). */
std::string check_finding_text(const CheckFinding &finding);

} // namespace tolvane::host

#endif
