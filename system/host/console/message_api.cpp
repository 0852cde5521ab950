/*
 * message_api.cpp - POST /api/messages (see message_api.h): the JSON request
 * checked field by field, the message taken as it is or built from subject,
 * text, html and headers (MIME: quoted-printable UTF-8 parts, multipart/
 * alternative for both, an RFC 2047 subject), then handed to the accept
 * function, whose verdict becomes the answer.
 *
 * No field of the request can add a header line of its own: header names are
 * checked against the RFC 5322 field-name characters, values may hold no line
 * break, and the fields this code writes (MIME-Version, Content-Type,
 * Content-Transfer-Encoding, Received) cannot be given. Every size is bounded
 * before anything is built.
 *
 * Serves the console's route table. Return contract in the header.
 */
#include "system/host/console/message_api.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <random>
#include <set>
#include <strings.h>

#include "system/host/console/routes.h"
#include "system/host/listener/path.h"
#include "system/host/listener/sasl.h"
#include "system/host/queue/submission.h"

namespace tolvane::host {

namespace {

const std::size_t HEADERS_MAX = 100;
const std::size_t QP_LINE = 76;

/* The fields of the request. */
const char *const REQUEST_FIELDS[] = {"sender", "recipients", "message", "subject",
                                      "text",   "html",       "headers"};
/* Header fields the request may not give: this code writes them. */
const char *const RESERVED_HEADERS[] = {"Received", "MIME-Version", "Content-Type",
                                        "Content-Transfer-Encoding", "Bcc"};

/* Bad - a refusal: the status, the field and the reason. */
struct Bad {
    int status;
    std::string field;
    std::string error;
};

/* answer - a status and its JSON body. */
MessageApiAnswer answer(int status, const nlohmann::json &body)
{
    MessageApiAnswer a;
    a.status = status;
    a.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return a;
}

MessageApiAnswer answer_bad(const Bad &bad)
{
    nlohmann::json body = {{"error", bad.error}};
    if (!bad.field.empty())
        body["field"] = bad.field;
    return answer(bad.status, body);
}

/* lower - ASCII lower case. */
std::string lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

/* field_name_ok - the characters of an RFC 5322 field name. */
bool field_name_ok(const std::string &name)
{
    if (name.empty() || name.size() > 76)
        return false;
    for (char c : name) {
        unsigned char u = (unsigned char)c;
        if (u < 33 || u > 126 || c == ':')
            return false;
    }
    return true;
}

/* one_line_ok - a header value: no line break, no NUL, within the line limit. */
bool one_line_ok(const std::string &value, std::size_t max)
{
    return value.size() <= max &&
           value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

/* ascii_printable - only printable ASCII and blanks. */
bool ascii_printable(const std::string &text)
{
    for (char c : text) {
        unsigned char u = (unsigned char)c;
        if ((u < 32 && c != '\t') || u > 126)
            return false;
    }
    return true;
}

/* encoded_words - text as RFC 2047 B-encoded UTF-8 words of at most 45 bytes
 * each (never cutting a character), folded onto lines of their own. */
std::string encoded_words(const std::string &text)
{
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = pos + 45 < text.size() ? pos + 45 : text.size();
        while (end < text.size() && end > pos && ((unsigned char)text[end] & 0xC0) == 0x80)
            end--;
        if (!out.empty())
            out += "\n ";
        out += "=?UTF-8?B?" + listener::base64_encode(text.substr(pos, end - pos)) + "?=";
        pos = end;
    }
    return out;
}

/* quoted_printable - text (LF or CR LF lines) in quoted-printable with LF line
 * ends and lines of at most 76 characters. */
std::string quoted_printable(const std::string &text)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    std::size_t column = 0;
    for (std::size_t i = 0; i < text.size(); i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        if (c == '\n') {
            out += '\n';
            column = 0;
            continue;
        }
        bool line_end = i + 1 == text.size() || text[i + 1] == '\n' || text[i + 1] == '\r';
        bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !line_end);
        std::string piece =
            literal ? std::string(1, (char)c) : std::string{'=', HEX[c >> 4], HEX[c & 15]};
        if (column + piece.size() > QP_LINE - 1) {
            out += "=\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    }
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    return out;
}

/* part - the MIME headers and body of one text part. */
std::string part(const char *type, const std::string &text)
{
    return std::string("Content-Type: ") + type +
           "; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n" +
           quoted_printable(text);
}

/* boundary - a multipart boundary that quoted-printable text cannot hold
 * ("=_" never stands in it: '=' is always followed by hex digits or LF). */
std::string boundary()
{
    std::random_device random;
    static const char HEX[] = "0123456789abcdef";
    std::string b = "=_tolvane_";
    for (int i = 0; i < 24; i++)
        b += HEX[random() & 15];
    return b;
}

/* text_field - an optional string field. */
bool text_field(const nlohmann::json &q, const char *name, std::string *value, Bad *bad)
{
    if (!q.contains(name))
        return true;
    if (!q[name].is_string()) {
        *bad = {400, name, std::string(name) + " must be a string"};
        return false;
    }
    *value = q[name].get<std::string>();
    return true;
}

/* check_message - a message given whole: no NUL, lines within the limit; LF
 * line ends afterwards. */
bool check_message(std::string *message, const MessageApiLimits &limits, Bad *bad)
{
    if (message->find('\0') != std::string::npos) {
        *bad = {400, "message", "the message holds a NUL character"};
        return false;
    }
    std::string out;
    out.reserve(message->size());
    std::size_t line = 0;
    for (std::size_t i = 0; i < message->size(); i++) {
        char c = (*message)[i];
        if (c == '\r' && i + 1 < message->size() && (*message)[i + 1] == '\n')
            continue;
        if (c == '\n') {
            line = 0;
        } else if (++line > limits.max_line) {
            *bad = {400, "message",
                    "a line of the message is longer than " + std::to_string(limits.max_line) +
                        " octets"};
            return false;
        }
        out += c;
    }
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    *message = std::move(out);
    return true;
}

/* build_message - the message from subject, text, html and headers. */
bool build_message(const nlohmann::json &q, const listener::Envelope &envelope,
                   const MessageApiLimits &limits, std::string *message, Bad *bad)
{
    std::string subject, text, html;
    if (!text_field(q, "subject", &subject, bad) || !text_field(q, "text", &text, bad) ||
        !text_field(q, "html", &html, bad))
        return false;
    if (!one_line_ok(subject, limits.max_line)) {
        *bad = {400, "subject", "the subject must be one line"};
        return false;
    }
    std::string head;
    std::set<std::string> given;
    if (q.contains("headers")) {
        const nlohmann::json &h = q["headers"];
        if (!h.is_object() || h.size() > HEADERS_MAX) {
            *bad = {400, "headers",
                    "headers must be an object of at most " + std::to_string(HEADERS_MAX) +
                        " names and string values"};
            return false;
        }
        for (const auto &[name, value] : h.items()) {
            if (!field_name_ok(name) || !value.is_string() ||
                !one_line_ok(value.get<std::string>(), limits.max_line)) {
                *bad = {400, "headers",
                        "header '" + name.substr(0, 80) +
                            "' is not a field name with a one-line text"};
                return false;
            }
            for (const char *reserved : RESERVED_HEADERS) {
                if (strcasecmp(name.c_str(), reserved) == 0) {
                    *bad = {400, "headers", "header " + name + " is written by the system"};
                    return false;
                }
            }
            if (strcasecmp(name.c_str(), "Subject") == 0) {
                *bad = {400, "headers", "give the subject as the field subject"};
                return false;
            }
            given.insert(lower(name));
            head += name + ": " + value.get<std::string>() + "\n";
        }
    }
    std::string top;
    if (!given.count("from"))
        top += "From: " + envelope.sender + "\n";
    if (!given.count("to")) {
        top += "To: ";
        for (std::size_t i = 0; i < envelope.recipients.size(); i++)
            top += (i ? ",\n " : "") + envelope.recipients[i];
        top += "\n";
    }
    if (!subject.empty())
        top += "Subject: " + (ascii_printable(subject) ? subject : encoded_words(subject)) + "\n";
    std::string m = top + head + "MIME-Version: 1.0\n";
    if (!text.empty() && !html.empty()) {
        std::string b = boundary();
        m += "Content-Type: multipart/alternative; boundary=\"" + b + "\"\n\n";
        m += "--" + b + "\n" + part("text/plain", text) + "--" + b + "\n" +
             part("text/html", html) + "--" + b + "--\n";
    } else {
        m += part(html.empty() ? "text/plain" : "text/html", html.empty() ? text : html);
    }
    *message = std::move(m);
    return true;
}

/* envelope_of - sender and recipients, checked as the listener checks them. */
bool envelope_of(const nlohmann::json &q, const MessageApiLimits &limits,
                 listener::Envelope *envelope, Bad *bad)
{
    if (!q.contains("sender") || !q["sender"].is_string() ||
        !listener::valid_mailbox(q["sender"].get<std::string>())) {
        *bad = {400, "sender", "sender must be a mail address (local@domain)"};
        return false;
    }
    envelope->sender = q["sender"].get<std::string>();
    if (!q.contains("recipients") || !q["recipients"].is_array() || q["recipients"].empty()) {
        *bad = {400, "recipients", "recipients must be a list of mail addresses"};
        return false;
    }
    if (q["recipients"].size() > limits.max_recipients) {
        *bad = {400, "recipients",
                "more than " + std::to_string(limits.max_recipients) + " recipients"};
        return false;
    }
    std::set<std::string> seen;
    for (const auto &r : q["recipients"]) {
        if (!r.is_string() || !listener::valid_mailbox(r.get<std::string>())) {
            *bad = {400, "recipients",
                    "not a mail address: " +
                        (r.is_string() ? r.get<std::string>() : r.dump()).substr(0, 80)};
            return false;
        }
        if (seen.insert(lower(r.get<std::string>())).second)
            envelope->recipients.push_back(r.get<std::string>());
    }
    return true;
}

} // namespace

std::size_t message_api_body_max(const MessageApiLimits &limits)
{
    return limits.max_message_size * 2 + 64 * 1024;
}

MessageApiAnswer post_message(const std::string &content_type, const std::string &body,
                              const std::string &peer, const MessageApiLimits &limits,
                              const listener::AcceptMessage &accept)
{
    std::string type = lower(content_type.substr(0, content_type.find(';')));
    while (!type.empty() && type.back() == ' ')
        type.pop_back();
    if (type != "application/json")
        return answer_bad({415, "", "send the message as application/json"});
    nlohmann::json q = nlohmann::json::parse(body, nullptr, false);
    if (!q.is_object())
        return answer_bad({400, "", "the body is not a JSON object"});
    for (const auto &item : q.items()) {
        bool known = false;
        for (const char *f : REQUEST_FIELDS)
            known = known || item.key() == f;
        if (!known)
            return answer_bad({400, item.key().substr(0, 80), "unknown field"});
    }
    Bad bad;
    listener::Envelope envelope;
    if (!envelope_of(q, limits, &envelope, &bad))
        return answer_bad(bad);
    bool whole = q.contains("message");
    bool parts =
        q.contains("subject") || q.contains("text") || q.contains("html") || q.contains("headers");
    if (whole == parts)
        return answer_bad({400, "message",
                           "give either message (the whole RFC 5322 text) or the fields "
                           "subject, text, html and headers"});
    std::string message;
    if (whole) {
        if (!text_field(q, "message", &message, &bad))
            return answer_bad(bad);
        if (message.size() > limits.max_message_size)
            return answer_bad({413, "message",
                               "the message is larger than the limit of " +
                                   std::to_string(limits.max_message_size) + " bytes"});
        if (!check_message(&message, limits, &bad))
            return answer_bad(bad);
    } else if (!build_message(q, envelope, limits, &message, &bad)) {
        return answer_bad(bad);
    }
    if (message.size() > limits.max_message_size)
        return answer_bad({413, "message",
                           "the message is larger than the limit of " +
                               std::to_string(limits.max_message_size) + " bytes"});
    envelope.origin.protocol = "HTTP";
    envelope.origin.client_address = peer;
    listener::Accepted verdict = accept(envelope, std::move(message));
    if (!verdict.ok && !verdict.temporary)
        return answer_bad({422, "message", "the message cannot be sent: " + verdict.error});
    if (!verdict.ok)
        return answer(503, {{"error", "the message could not be queued; try again later"}});
    return answer(201, {{"id", verdict.job_id}});
}

void console_add_message_route(const MessageApiLimits &limits)
{
    Route route;
    route.method = "POST";
    route.path = "/api/messages";
    route.access = RouteAccess::change;
    route.body_max = message_api_body_max(limits);
    route.handler = [limits](const ConsoleCall &call, HttpResponse &response) {
        MessageApiAnswer a = post_message(call.http.header("content-type"), call.http.body,
                                          call.http.peer, limits, submit_message);
        response.status = a.status;
        response.content_type = "application/json";
        response.body = a.body + "\n";
    };
    console_add_route(std::move(route));
}

} // namespace tolvane::host
