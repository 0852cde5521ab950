/*
 * dkim.h - DKIM signatures (RFC 6376) on messages as they are queued: relaxed
 * header and body canonicalization, rsa-sha256 and ed25519-sha256 (RFC 8463),
 * one signature per key configured for the domain of the From address, in
 * [DKIM] of TOLVANE.INI as "DOMAIN: selector keyfile" (a domain may have one
 * line per kind of key). Key files are PEM private keys of mode 0600 (a key
 * file others may read is refused), made by `tolvane dkim keygen`.
 *
 * What the delivery module changes in a message must not break a signature:
 * a message without a Date header gets one here before it is signed (the
 * module then adds none), X-Transcript-To (which the module removes) and the
 * Received header (which it puts in front) are not signed, and a message whose
 * From or Reply-To holds an address without a domain (which the module
 * completes) is queued unsigned, with a log line.
 *
 * Serves queue_message.cpp and `tolvane dkim`. Thread-safe.
 */
#ifndef TV_SYSTEM_HOST_QUEUE_DKIM_H
#define TV_SYSTEM_HOST_QUEUE_DKIM_H

#include <string>
#include <vector>

namespace tolvane::host {

/* A [DKIM] line: the signing domain, the selector and the key file. */
struct DkimKeySetting {
    std::string domain, selector, key_file;
};

/* dkim_parse_setting - "selector keyfile" of a [DKIM] line for domain; 0 with
 * *why when it is not that. */
int dkim_parse_setting(const std::string &domain, const std::string &value, DkimKeySetting *out,
                       std::string *why);
/* dkim_key_problem - why the key file of a setting cannot sign ("" when it
 * can): missing, readable by others, not a key of a kind we sign with. */
std::string dkim_key_problem(const std::string &base, const DkimKeySetting &key);

/* dkim_sign_message - data (as queued, LF or CRLF line ends) with a Date
 * header added when it has none and a DKIM-Signature in front for each key of
 * the From domain; data unchanged when no key is configured for it. *note gets
 * a line for the host's log when something kept the message from being
 * signed. 1 signed, 0 not. */
int dkim_sign_message(const std::string &base, const std::vector<DkimKeySetting> &keys,
                      std::string *data, std::string *note);

/* dkim_generate_key - a new key of kind "rsa" (2048 bits) or "ed25519" into
 * path (mode 0600, never over an existing file); the DNS TXT record's text
 * ("v=DKIM1; k=...; p=..."). "" with *why when it failed. */
std::string dkim_generate_key(const std::string &kind, const std::string &path, std::string *why);

/* dkim_public_record - the DNS TXT record's text ("v=DKIM1; k=...; p=...")
 * of the public half of a setting's key file, as dkim_generate_key gives it;
 * "" with *why when the key cannot be read. */
std::string dkim_public_record(const std::string &base, const DkimKeySetting &key,
                               std::string *why);

/* dkim_relaxed_header / dkim_relaxed_body - the canonical forms (RFC 6376
 * 3.4.2 and 3.4.4): "name:value\r\n" of one unfolded header, and the body. */
std::string dkim_relaxed_header(const std::string &header);
std::string dkim_relaxed_body(const std::string &body);

} // namespace tolvane::host

#endif
