/*
 * dkim.cpp - DKIM signing of messages as they are queued, and the keys
 * (dkim.h): relaxed/relaxed canonicalization, the body hash, the signed
 * header fields (those a reader sees and the delivery module leaves as they
 * are), rsa-sha256 and ed25519-sha256 with OpenSSL, key files and their DNS
 * records.
 */
#include "system/host/queue/dkim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "system/host/jobs/destinations.h"
#include "system/host/queue/message_headers.h"
#include "system/host/services/address.h"
#include "system/host/services/dates.h"
#include "system/host/util/clock.h"
#include "system/host/util/text.h"

namespace tolvane::host {

namespace {

/* The fields signed when present, in this order (each instance). Received and
 * X-Transcript-To are not: the delivery module puts one in front and removes
 * the other. */
const char *const kSignedFields[] = {"From",
                                     "Reply-To",
                                     "Sender",
                                     "Subject",
                                     "Date",
                                     "To",
                                     "Cc",
                                     "Message-ID",
                                     "In-Reply-To",
                                     "References",
                                     "MIME-Version",
                                     "Content-Type",
                                     "Content-Transfer-Encoding",
                                     "List-Id",
                                     "List-Unsubscribe"};

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// base64 - bytes in base64 without line breaks.
std::string base64(const unsigned char *bytes, size_t n)
{
    // Every 3 bytes, begun or whole, become 4 characters, and EVP_EncodeBlock also writes a
    // closing NUL, hence the extra byte. A 32-byte digest needs 4 * 11 + 1 = 45 bytes; the
    // returned count of 44 leaves the NUL out, and the resize cuts it off.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes, (int)n);
    out.resize(written > 0 ? (size_t)written : 0);
    return out;
}

// sha256 - the digest of text.
std::string sha256(const std::string &text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char *>(digest), n);
}

// key_path - a key file's path: relative names are in the base directory.
std::string key_path(const std::string &base, const std::string &file)
{
    return !file.empty() && file[0] == '/' ? file : base + "/" + file;
}

// load_key - the private key of a key file; null with *why.
PkeyPtr load_key(const std::string &path, std::string *why)
{
    PkeyPtr none(nullptr, EVP_PKEY_free);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *why = "key file " + path + " cannot be read";
        return none;
    }
    // The mask 077 covers every permission bit of group and others, so 0600 and 0400 pass while
    // 0640 (040 remains) is refused.
    if ((st.st_mode & 077) != 0) {
        *why = "key file " + path + " may be read by others (it must be mode 0600)";
        return none;
    }
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        *why = "key file " + path + " cannot be read";
        return none;
    }
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!key) {
        *why = "key file " + path + " holds no private key";
        return none;
    }
    int id = EVP_PKEY_get_base_id(key);
    // The size limit applies to RSA alone. The key is still a raw pointer here, so this branch
    // must free it itself; ownership passes to the PkeyPtr only at the last return.
    if (id != EVP_PKEY_ED25519 && !(id == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) >= 1024)) {
        EVP_PKEY_free(key);
        *why = "key file " + path +
               " holds a key that is neither RSA (1024 bits or more) nor "
               "Ed25519";
        return none;
    }
    return PkeyPtr(key, EVP_PKEY_free);
}

// public_record - the DNS TXT record's text of key's public half ("v=DKIM1;
// k=rsa|ed25519; p=BASE64"); "" when it cannot be written out.
std::string public_record(EVP_PKEY *key)
{
    std::string p;
    bool ed25519 = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
    if (ed25519) {
        // For Ed25519 p= carries the bare 32-byte public key (RFC 8463), without the ASN.1
        // wrapping that the RSA branch writes.
        unsigned char raw[32];
        size_t n = sizeof raw;
        if (EVP_PKEY_get_raw_public_key(key, raw, &n) == 1)
            p = base64(raw, n);
    } else {
        // A null der makes i2d_PUBKEY allocate the buffer, which is ours to free. On failure der
        // is still null, which OPENSSL_free accepts, and p stays empty.
        unsigned char *der = nullptr;
        int n = i2d_PUBKEY(key, &der);
        if (n > 0)
            p = base64(der, (size_t)n);
        OPENSSL_free(der);
    }
    if (p.empty())
        return "";
    return std::string("v=DKIM1; k=") + (ed25519 ? "ed25519" : "rsa") + "; p=" + p;
}

// sign - the signature of the canonical header data with key (RFC 6376 3.7;
// for Ed25519 the data signed is its SHA-256 digest, RFC 8463); "" on failure.
std::string sign(EVP_PKEY *key, const std::string &data)
{
    MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ed25519 = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
    // Ed25519 takes no separate digest in OpenSSL, so the data is hashed here and the init call
    // gets a null digest; for RSA the init call names SHA-256 and EVP_DigestSign hashes the data
    // itself.
    std::string input = ed25519 ? sha256(data) : data;
    if (!ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, ed25519 ? nullptr : EVP_sha256(), nullptr, key) != 1)
        return "";
    size_t n = 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(input.data());
    // The first call, with a null buffer, only asks for the largest signature size. The second one
    // signs and sets n to the length really used, to which sig is then cut.
    if (EVP_DigestSign(ctx.get(), nullptr, &n, bytes, input.size()) != 1)
        return "";
    std::string sig(n, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &n, bytes,
                       input.size()) != 1)
        return "";
    sig.resize(n);
    return base64(reinterpret_cast<const unsigned char *>(sig.data()), sig.size());
}

// fold - base64 text in pieces of 64 behind line breaks and a tab (eol: the
// message's own line end); white space inside b= is ignored by verifiers.
std::string fold(const std::string &text, const std::string &eol)
{
    std::string out;
    // An Ed25519 signature of 64 bytes is 88 characters in base64 and gives pieces of 64 and 24;
    // text of 64 characters or fewer gets no break.
    for (size_t i = 0; i < text.size(); i += 64) {
        if (i > 0)
            out += eol + "\t";
        out += text.substr(i, 64);
    }
    return out;
}

// blank_line_start - where the empty line that ends the headers (at end)
// begins; npos when the headers end without one.
size_t blank_line_start(const std::string &d, size_t end)
{
    // Steps back over the last line end and then asks whether another line end stands right before
    // it. "A: b\r\n\r\n" with end 8 goes to 7, then 6, and finds '\n' at 5, so the result is 6.
    // "A: b\r\n" with end 6 stops at 4 behind the 'b' and gives npos.
    if (end == 0 || end > d.size() || d[end - 1] != '\n')
        return std::string::npos;
    size_t s = end - 1;
    if (s > 0 && d[s - 1] == '\r')
        s--;
    return s == 0 || d[s - 1] == '\n' ? s : std::string::npos;
}

// addresses_complete - every address of a From or Reply-To field has a domain.
bool addresses_complete(const std::string &value)
{
    for (const std::string &a : split_addresses(value))
        if (bare_address(a).find('@') == std::string::npos)
            return false;
    return true;
}

} // namespace

std::string dkim_relaxed_header(const std::string &header)
{
    // "Subject : Hi\r\n  there \r\n" becomes "subject:Hi there\r\n". A header without a colon
    // counts as a name with an empty value.
    size_t colon = header.find(':');
    std::string name = header.substr(0, colon == std::string::npos ? header.size() : colon);
    std::string value = colon == std::string::npos ? "" : header.substr(colon + 1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    for (char &c : name)
        c = (char)std::tolower((unsigned char)c);
    std::string v;
    bool space = false;
    for (char c : value) {
        if (c == '\r' || c == '\n')
            continue; /* unfolded */
        if (c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        // A run of blanks is only remembered and is written as one space when another character
        // follows. Blanks at the end are therefore dropped, and the test of v drops those behind
        // the colon.
        if (space && !v.empty())
            v += ' ';
        space = false;
        v += c;
    }
    return name + ":" + v + "\r\n";
}

std::string dkim_relaxed_body(const std::string &body)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < body.size()) {
        size_t lf = body.find('\n', start);
        std::string line =
            body.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        // Dropping the CR makes LF and CRLF bodies canonicalize alike, so the hash does not depend
        // on which line end the queued message uses.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string l;
        bool space = false;
        for (char c : line) {
            if (c == ' ' || c == '\t') {
                space = true;
                continue;
            }
            // Unlike in a header value, blanks at the start of a line are kept, as one space: "
            // \ta  b " becomes " a b".
            if (space)
                l += ' ';
            space = false;
            l += c;
        }
        lines.push_back(l); /* white space at the end is gone */
        start = lf == std::string::npos ? body.size() : lf + 1;
    }
    // Runs after the blanks are reduced, so closing lines that held only spaces or tabs go too. A
    // body of nothing but such lines becomes "", not a single CRLF.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    std::string out;
    // The last line gets a CRLF even where the body ended without a line break.
    for (const std::string &l : lines)
        out += l + "\r\n";
    return out;
}

int dkim_parse_setting(const std::string &domain, const std::string &value, DkimKeySetting *out,
                       std::string *why)
{
    std::string v = trim(value);
    // With no blank in the value the whole of it is the selector and file stays empty, which the
    // check below refuses.
    size_t blank = v.find_first_of(" \t");
    std::string selector = v.substr(0, blank);
    std::string file = blank == std::string::npos ? "" : trim(v.substr(blank));
    auto name_like = [](const std::string &s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '-' || c == '.' || c == '_';
        });
    };
    // Domain and selector are later written as they are into the d= and s= tags, so characters
    // such as ';' or a space must not get in. A key file name with a blank inside is refused as
    // well. *out is not touched on failure.
    if (!name_like(domain) || !name_like(selector) || file.empty() ||
        file.find_first_of(" \t") != std::string::npos) {
        *why = "a [DKIM] line is \"DOMAIN: selector keyfile\"";
        return 0;
    }
    out->domain = domain;
    // dkim_sign_message compares this domain with the From domain by ==, so its case matters.
    for (char &c : out->domain)
        c = (char)std::tolower((unsigned char)c);
    out->selector = selector;
    out->key_file = file;
    return 1;
}

std::string dkim_key_problem(const std::string &base, const DkimKeySetting &key)
{
    std::string why;
    PkeyPtr loaded = load_key(key_path(base, key.key_file), &why);
    return loaded ? "" : why;
}

int dkim_sign_message(const std::string &base, const std::vector<DkimKeySetting> &keys,
                      std::string *data, std::string *note)
{
    note->clear();
    if (keys.empty())
        return 0;
    size_t end = header_end(*data);
    std::vector<Header> headers = parse_headers(*data, end);
    std::string from_domain;
    // Only the first address of a From field counts. The loop does not stop at a match, so with
    // several From fields the last one that holds an address decides.
    for (const Header &h : headers)
        if (iequals(h.name, "From")) {
            std::vector<std::string> from = split_addresses(h.value);
            if (!from.empty())
                from_domain = domain_of(bare_address(from[0]));
        }
    // These point into keys, which must stay unchanged during the call. A domain with two lines,
    // say one RSA and one Ed25519 key, gets two entries and so two signatures.
    std::vector<const DkimKeySetting *> mine;
    for (const DkimKeySetting &k : keys)
        if (!from_domain.empty() && k.domain == from_domain)
            mine.push_back(&k);
    if (mine.empty())
        return 0;
    // Checked only once a key is known to apply, so mail from domains without a key is passed over
    // without a note.
    for (const Header &h : headers)
        if ((iequals(h.name, "From") || iequals(h.name, "Reply-To")) &&
            !addresses_complete(h.value)) {
            *note = "not signed for " + from_domain + ": " + h.name +
                    " holds an address without a domain, which delivery would complete";
            return 0;
        }

    /* the message's own line end, and a Date where delivery would put one */
    size_t lf = data->find('\n');
    // The first line break decides for the whole message; a message without one gets LF.
    std::string eol = lf != std::string::npos && lf > 0 && (*data)[lf - 1] == '\r' ? "\r\n" : "\n";
    if (!has_header(headers, "Date")) {
        // The new field goes right before the empty line, as the last header. Put behind that line
        // it would be part of the body.
        size_t at = blank_line_start(*data, end);
        std::string date = "Date: " + rfc5322_date(unix_time_now()) + eol;
        if (at == std::string::npos) { /* no empty line: behind the last header */
            at = end;
            if (at > 0 && (*data)[at - 1] != '\n')
                date = eol + date;
        }
        data->insert(at, date);
        // The insertion moved the text, and the begin and end offsets in headers index into *data,
        // so both are taken anew before the fields are cut out below. The added Date stays even if
        // no key manages to sign.
        end = header_end(*data);
        headers = parse_headers(*data, end);
    }

    /* the fields to sign, each instance from the last upwards (RFC 6376 5.4.2) */
    std::string names, canonical;
    // names and canonical grow in the same step, because verifiers pick the fields by the order in
    // h=. Two To fields give "To:To", the lower one hashed first; a field that is absent is not
    // named.
    for (const char *field : kSignedFields)
        for (auto h = headers.rbegin(); h != headers.rend(); ++h)
            if (iequals(h->name, field)) {
                if (!names.empty())
                    names += ':';
                names += field;
                canonical += dkim_relaxed_header(data->substr(h->begin, h->end - h->begin));
            }
    std::string body_hash = sha256(dkim_relaxed_body(end < data->size() ? data->substr(end) : ""));
    std::string bh =
        base64(reinterpret_cast<const unsigned char *>(body_hash.data()), body_hash.size());

    std::string signatures;
    // A key that fails does not stop the others. Each failure overwrites *note, so it holds the
    // last one, and it may be set although the function returns 1.
    for (const DkimKeySetting *k : mine) {
        std::string why;
        PkeyPtr key = load_key(key_path(base, k->key_file), &why);
        if (!key) {
            *note = "not signed with selector " + k->selector + " of " + k->domain + ": " + why;
            continue;
        }
        const char *algorithm =
            EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519 ? "ed25519-sha256" : "rsa-sha256";
        // The field ends in an empty b= because that is the form that gets signed; the signature
        // is appended afterwards. Changing the text between the two steps would break
        // verification.
        std::string field = "DKIM-Signature: v=1; a=" + std::string(algorithm) +
                            "; c=relaxed/relaxed; d=" + k->domain + "; s=" + k->selector + ";" +
                            eol + "\tt=" + std::to_string(unix_time_now()) + "; h=" + names + ";" +
                            eol + "\tbh=" + bh + ";" + eol + "\tb=";
        std::string unsigned_field = dkim_relaxed_header(field);
        // RFC 6376 hashes the signature's own field last and without its line end, the two
        // characters that dkim_relaxed_header always adds.
        unsigned_field.resize(unsigned_field.size() - 2); /* without its CRLF */
        std::string b = sign(key.get(), canonical + unsigned_field);
        if (b.empty()) {
            *note = "not signed with selector " + k->selector + " of " + k->domain +
                    ": the signature failed";
            continue;
        }
        signatures += field + fold(b, eol) + eol;
    }
    if (signatures.empty())
        return 0;
    // Inserted only after the loop, so each signature covers the same message fields and none
    // covers another. They stand in the order of the key settings.
    data->insert(0, signatures);
    return 1;
}

std::string dkim_generate_key(const std::string &kind, const std::string &path, std::string *why)
{
    // EVP_PKEY_Q_keygen takes the RSA size as a variadic argument and reads a size_t, so the cast
    // is needed: a plain int would have the wrong type.
    EVP_PKEY *made = kind == "rsa"       ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)2048)
                     : kind == "ed25519" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                         : nullptr;
    if (!made) {
        *why = kind == "rsa" || kind == "ed25519" ? "the key could not be made"
                                                  : "the kind of key is rsa or ed25519";
        return "";
    }
    PkeyPtr key(made, EVP_PKEY_free);
    // O_EXCL makes an existing file an error instead of replacing a key in use. The mode is given
    // at creation, so the file is at no time open to others and passes the check in load_key.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = path + (errno == EEXIST ? " exists already" : " cannot be written");
        return "";
    }
    FILE *f = fdopen(fd, "w");
    bool written =
        f && PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Buffered output may fail only when it is flushed, so the result of fclose counts too. If
    // fdopen failed, the descriptor is still ours to close.
    bool closed = f ? fclose(f) == 0 : close(fd) == 0;
    if (!written || !closed) {
        // A partly written file left behind would make the next attempt fail at O_EXCL.
        unlink(path.c_str());
        *why = path + " cannot be written";
        return "";
    }
    // If this fails, the key file stays in place although "" is returned.
    std::string record = public_record(key.get());
    if (record.empty())
        *why = "the public key could not be written out";
    return record;
}

std::string dkim_public_record(const std::string &base, const DkimKeySetting &key, std::string *why)
{
    // load_key fills *why itself, so the early return adds nothing.
    PkeyPtr loaded = load_key(key_path(base, key.key_file), why);
    if (!loaded)
        return "";
    std::string record = public_record(loaded.get());
    if (record.empty())
        *why = "the public key of " + key.key_file + " could not be written out";
    return record;
}

} // namespace tolvane::host
