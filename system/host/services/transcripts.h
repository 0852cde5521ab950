/*
 * transcripts.h - build_transcript of the callback table: the template
 * TE_TS.TOL with its %{name} placeholders filled from the module's arguments,
 * the transcript file and the job's sender.
 */
#ifndef TV_SYSTEM_HOST_SERVICES_TRANSCRIPTS_H
#define TV_SYSTEM_HOST_SERVICES_TRANSCRIPTS_H

#include <string>

#include "platform/host_interface.h"

namespace tolvane::host {

int TV_CDECL host_build_transcript(const char *template_path, const char *body_file,
                                   const char *transcript_file, JobHandle job,
                                   const TranscriptArgs *args);
/* fill_transcript - the template with its placeholders filled. */
std::string fill_transcript(const std::string &templ, const TranscriptArgs *args,
                            const std::string &transcript, const std::string &sender);

} // namespace tolvane::host

#endif
