/*
 * transcripts.cpp - build_transcript of the callback table: TE_TS.TOL (the
 * host's own placeholder syntax, documented in the default template written
 * by `tolvane init`) filled with the module's arguments, the transcript file
 * and the job's sender, written owner-only to the body file the module names.
 *
 * Serves the module's transcript requests. Results: 1 written, 0 failure.
 */
#include "system/host/services/transcripts.h"

#include <fcntl.h>
#include <map>
#include <unistd.h>

#include "system/host/jobs/job_handle.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/files.h"
#include "system/host/util/guard.h"

namespace tolvane::host {

/* fill_transcript - comment lines ('#' first) dropped; %{name} placeholders
 * replaced; %% gives one percent sign. */
std::string fill_transcript(const std::string &templ, const TranscriptArgs *args,
                            const std::string &transcript, const std::string &sender)
{
    auto text = [](const char *t) { return std::string(t ? t : ""); };
    std::map<std::string, std::string> values;
    if (args) {
        values["address"] = text(args->address);
        values["subject"] = text(args->subject);
        values["message-date"] = text(args->message_date);
        values["finished"] = text(args->finished_date);
        values["job"] = text(args->job_id);
        values["started"] = text(args->started_date);
        values["client"] = text(args->client_name);
    }
    values["sender"] = sender;
    values["transcript"] = transcript;
    std::string out;
    size_t pos = 0;
    while (pos < templ.size()) {
        size_t end = templ.find('\n', pos);
        std::string line =
            templ.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
        pos = end == std::string::npos ? templ.size() : end + 1;
        if (!line.empty() && line[0] == '#')
            continue;
        for (size_t i = 0; i < line.size(); i++) {
            if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') {
                out += '%';
                i++;
                continue;
            }
            if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '{') {
                size_t close = line.find('}', i + 2);
                if (close != std::string::npos) {
                    auto it = values.find(line.substr(i + 2, close - i - 2));
                    if (it != values.end()) {
                        out += it->second;
                        i = close;
                        continue;
                    }
                }
            }
            out += line[i];
        }
    }
    return out;
}

/* host_build_transcript - the template filled with the arguments and the
 * transcript file, written to body_file. */
int TV_CDECL host_build_transcript(const char *template_path, const char *body_file,
                                   const char *transcript_file, JobHandle job,
                                   const TranscriptArgs *args)
{
    if (!template_path || !body_file || !transcript_file)
        return 0;
    return guarded("build_transcript", 0, [&]() -> int {
        std::string templ, transcript;
        if (!read_file(template_path, &templ) || !read_file(transcript_file, &transcript))
            return 0;
        std::string sender;
        StoreJob sj;
        if (is_queue_handle(job) && queue_store().load_job((int64_t)job, &sj))
            sender = sj.sender;
        std::string body = fill_transcript(templ, args, transcript, sender);
        int fd = open(body_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return 0;
        bool ok = write(fd, body.data(), body.size()) == (ssize_t)body.size();
        ok = close(fd) == 0 && ok;
        return ok ? 1 : 0;
    });
}

} // namespace tolvane::host
