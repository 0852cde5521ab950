/*
 * dkim_command.cpp - `tolvane dkim keygen` (dkim_command.h): the key file in
 * the base directory's dkim folder, the [DKIM] line and the DNS TXT record,
 * cut into strings of at most 255 characters as DNS holds them.
 */
#include "system/host/cli/dkim_command.h"

#include <cctype>
#include <cstdio>

#include "system/host/cli/exit_status.h"
#include "system/host/queue/dkim.h"
#include "system/host/util/files.h"

namespace tolvane::host::cli {

namespace {

// txt_strings - text as quoted DNS strings of at most 255 characters.
std::string txt_strings(const std::string &text)
{
    std::string out;
    // Steps of 255 leave only the last string shorter: a record of 400 characters becomes one
    // string of 255 and one of 145, each quoted, with a blank between them. Empty text gives no
    // string at all.
    for (size_t i = 0; i < text.size(); i += 255)
        out += (i ? " \"" : "\"") + text.substr(i, 255) + "\"";
    return out;
}

} // namespace

int dkim_command(CommandLine &line)
{
    ArgumentReader args(line.args());
    std::string type = "rsa", error;
    std::vector<std::string> operands;
    while (!args.done()) {
        // A negative result is a usage error, a positive one means --type was taken, and 0 means
        // the argument is something else, so --type may stand before, between or after the
        // operands.
        int got = args.value("--type", "a kind of key", &type, &error);
        if (got < 0)
            return usage_error(error);
        if (got > 0)
            continue;
        // After "--" the rest are operands, even those that begin with a dash.
        if (args.options_end()) {
            while (!args.done())
                operands.push_back(args.take());
            break;
        }
        if (ArgumentReader::looks_like_option(args.peek()))
            return unknown_option(args.peek(), "dkim");
        operands.push_back(args.take());
    }
    if (operands.size() != 3 || operands[0] != "keygen")
        return usage_error("dkim needs: keygen DOMAIN SELECTOR");
    if (type != "rsa" && type != "ed25519")
        return usage_error("--type is rsa or ed25519");
    DkimKeySetting key;
    std::string domain = operands[1];
    for (char &c : domain)
        c = (char)std::tolower((unsigned char)c);
    // The type is part of the file name, so an RSA and an Ed25519 key of one domain and selector
    // do not collide.
    std::string relative = "dkim/" + operands[2] + "." + domain + "." + type + ".key";
    // The value later printed for [DKIM] goes through the setting's own parser first, before the
    // base directory is resolved or anything is created, so a refused name leaves no directory or
    // key behind.
    if (!dkim_parse_setting(domain, operands[2] + " " + relative, &key, &error))
        return usage_error("DOMAIN and SELECTOR are names of letters, digits, '-', '_' and '.'");
    int status = line.resolve_base(false);
    if (status != 0)
        return status;
    std::string dir = line.base() + "/dkim";
    if (!make_directory(dir, 0700)) {
        fprintf(stderr, "tolvane: %s cannot be made\n", dir.c_str());
        return EXIT_CANTCREAT;
    }
    // An empty record is the sign of failure; error then holds the reason.
    std::string record = dkim_generate_key(type, line.base() + "/" + relative, &error);
    if (record.empty()) {
        fprintf(stderr, "tolvane: %s\n", error.c_str());
        return EXIT_CANTCREAT;
    }
    printf("key: %s/%s (mode 0600)\n", line.base().c_str(), relative.c_str());
    printf("TOLVANE.INI, section [DKIM]:\n%s: %s %s\n", domain.c_str(), key.selector.c_str(),
           relative.c_str());
    printf("DNS record:\n%s._domainkey.%s. IN TXT %s\n", key.selector.c_str(), domain.c_str(),
           txt_strings(record).c_str());
    return EXIT_DONE;
}

} // namespace tolvane::host::cli
