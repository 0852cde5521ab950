/*
 * message_input.h - a message as the submit and sendmail commands take it from
 * standard input: read up to EOF (or a line of one dot), its recipients from
 * the arguments and, with -t, from its To, Cc and Bcc fields (the Bcc fields
 * leave the message), each mailbox once, and the envelope sender checked.
 *
 * Serves submit_command.cpp and sendmail_command.cpp. Return contract: 0 done,
 * else the exit status of the submit command (2 bad input, 1 a read failure)
 * with *error saying why.
 */
#ifndef TV_SYSTEM_HOST_CLI_MESSAGE_INPUT_H
#define TV_SYSTEM_HOST_CLI_MESSAGE_INPUT_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "system/host/queue/message_headers.h"

namespace tolvane::host::cli {

/* read_message - in up to EOF, or up to a line of one dot unless ignore_dots;
 * at most max bytes. */
int read_message(FILE *in, bool ignore_dots, size_t max, std::string *message, std::string *error);
/* add_recipients - the bare mailboxes of an address list ("what" names it in
 * the error); a bare name ("root") is one too, completed when the message is
 * queued. keep_bad: an item that is no address is kept as written (the queue
 * fails it alone) instead of refusing the list. */
int add_recipients(const std::string &list, const std::string &what,
                   std::vector<std::string> *recipients, std::string *error, bool keep_bad = false);
/* header_recipients - the To, Cc and Bcc addresses (one that is no address
 * kept, to fail alone); the Bcc fields are cut out of the message. */
int header_recipients(const std::vector<Header> &headers, std::string *message,
                      std::vector<std::string> *recipients, std::string *error);
/* require_an_address - at least one recipient is an address (a message for
 * none is refused whole rather than queued to fail). */
int require_an_address(const std::vector<std::string> &recipients, std::string *error);
/* unique_mailboxes - the same mailbox once (case ignored), in their order. */
std::vector<std::string> unique_mailboxes(const std::vector<std::string> &recipients);
/* given_sender - a sender given with -f: "" or "<>" is the null sender "<>",
 * anything else must hold one mailbox, which *sender gets bare. */
int given_sender(const std::string &given, std::string *sender, std::string *error);

} // namespace tolvane::host::cli

#endif
