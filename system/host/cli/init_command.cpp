/*
 * init_command.cpp - `tolvane init`: a new base directory with a commented
 * TOLVANE.INI ([GENERAL], [Host] and the module's [TolvaneE] with their
 * defaults), the default transcript template TE_TS.TOL, the folders for the
 * queue, temporary files and logs, and an empty queue store: SQLite in the
 * base directory, or with --queue URL the queue's schema in that PostgreSQL
 * database (made, or brought to this version; jobs in it are kept).
 *
 * Serves the command table. Never overwrites a file: an existing one is kept and
 * named. Whole or nothing: when a step fails (a full disk), what this init made
 * is removed again and what was there before is left as it was. The exit
 * status: 0 done, 2 bad input, 1 a file could not be written.
 */
#include "system/host/cli/init_command.h"
#include "system/host/cli/exit_status.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "system/host/cli/default_files.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/pg_connection.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/files.h"

namespace tolvane::host::cli {

/* MadeByInit - the files and directories this init made, removed again (a
 * directory with all it holds) unless the base was finished; newest first. */
class MadeByInit {
public:
    MadeByInit() = default;
    MadeByInit(const MadeByInit &) = delete;
    MadeByInit &operator=(const MadeByInit &) = delete;
    ~MadeByInit()
    {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            std::error_code ignored;
            if (std::filesystem::remove_all(*it, ignored) > 0)
                printf("removed %s again: init did not finish\n", it->c_str());
        }
    }
    /* missing - note path when it does not exist yet (this init is to make it). */
    void missing(const std::string &path)
    {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            made_.push_back(path);
    }
    /* missing_from - note the outermost directory of path that does not exist
     * yet (making path makes it and all below it). */
    void missing_from(const std::string &path)
    {
        std::string outermost, at = path;
        struct stat st;
        while (!at.empty() && lstat(at.c_str(), &st) != 0) {
            outermost = at;
            at = at.substr(0, at.find_last_of('/'));
        }
        if (!outermost.empty())
            made_.push_back(outermost);
    }
    void made(const std::string &path) { made_.push_back(path); }
    /* keep - the base is whole: nothing is removed. */
    void keep() { made_.clear(); }

private:
    std::vector<std::string> made_;
};

/* valid_host_name - letters, digits, hyphens and dots. */
static bool valid_host_name(const std::string &name)
{
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.')
        return false;
    for (unsigned char c : name)
        if (!isalnum(c) && c != '-' && c != '.')
            return false;
    return true;
}

/* queue_note - where the queue of an existing TOLVANE.INI lives, when it is
 * not where --queue asks (the file is kept as it stands). */
static void note_kept_queue_setting(const std::string &base, const std::string &queue)
{
    HostSettings settings;
    std::string error;
    if (!host_read_settings(base, &settings, &error)) {
        fprintf(stderr, "tolvane init: %s\n", error.c_str());
        return;
    }
    g_host_settings.host_id = settings.host_id;
    if (settings.queue_database != queue)
        printf("the kept TOLVANE.INI names another queue: set QUEUE_DATABASE: %s in its [Host] "
               "section\n",
               queue_url_shown(queue).c_str());
}

/* default_myname - the first line of /etc/mailname when it names a host with a
 * dot, else the machine's fully qualified name (its canonical name, else its
 * host name), else localhost. */
static std::string default_myname()
{
    std::string from_file = mailname_origin(MAILNAME_FILE);
    if (from_file.find('.') != std::string::npos && valid_host_name(from_file))
        return from_file;
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0 || !valid_host_name(name))
        return "localhost";
    std::string host = name;
    if (host.find('.') != std::string::npos)
        return host;
    struct addrinfo hints = {}, *found = nullptr;
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(name, nullptr, &hints, &found) == 0 && found) {
        std::string canonical = found->ai_canonname ? found->ai_canonname : "";
        freeaddrinfo(found);
        if (canonical.find('.') != std::string::npos && valid_host_name(canonical))
            return canonical;
    }
    return host;
}

/* init_base - set up base. */
static int init_base(const std::string &base, const std::string &given_name,
                     const std::string &queue)
{
    std::string myname = given_name.empty() ? default_myname() : given_name;
    if (!valid_host_name(myname)) {
        fprintf(stderr, "tolvane init: the name for MYNAME is not a host name (only letters, "
                        "digits, '-' and '.')\n");
        return EXIT_DATAERR;
    }
    MadeByInit made;
    for (const char *sub : {"", "/queue", "/tmp", "/logs"}) {
        made.missing_from(base + sub);
        /* others may pass the base directory (to reach submit.sock), never
         * list it; what lies inside is the owner's alone */
        if (!make_directory(base + sub, *sub ? 0700 : 0711)) {
            fprintf(stderr, "tolvane init: cannot create %s%s: %s\n", base.c_str(), sub,
                    strerror(errno));
            return EXIT_CANTCREAT;
        }
    }
    struct {
        const char *name;
        std::string content;
    } files[] = {{"TOLVANE.INI", default_ini(myname, queue)},
                 {"TE_TS.TOL", default_transcript_template()}};
    for (auto &f : files) {
        std::string path = base + "/" + f.name;
        int r = write_new_file_durable(path, f.content, 0600);
        if (r == 0) {
            fprintf(stderr, "tolvane init: cannot write %s: %s\n", path.c_str(), strerror(errno));
            return EXIT_CANTCREAT;
        }
        if (r == 1)
            made.made(path);
        printf(r == 1 ? "created %s\n" : "kept the existing %s\n", path.c_str());
        if (r != 1 && !queue.empty() && std::string(f.name) == "TOLVANE.INI")
            note_kept_queue_setting(base, queue);
    }
    std::string error;
    g_host_settings.queue_database = queue;
    for (const char *part : {"/data", "/incoming", "/queue.db", "/queue.db-wal", "/queue.db-shm"})
        made.missing(base + "/queue" + part);
    if (!create_queue_store(base, &error)) {
        close_queue_store();
        fprintf(stderr, "tolvane init: %s\n", error.c_str());
        return EXIT_CANTCREAT;
    }
    close_queue_store();
    made.keep();
    if (queue.empty())
        printf("queue ready in %s/queue\n", base.c_str());
    else
        printf("queue ready in the database %s\n", queue_url_shown(queue).c_str());
    return 0;
}

/* init_command - `tolvane init [--myname NAME] [--queue URL]`. */
int init_command(CommandLine &line)
{
    std::string myname, queue;
    ArgumentReader args(line.args());
    while (!args.done()) {
        std::string a = args.take();
        if (a != "--myname" && a != "--queue")
            return unknown_option(a, "init");
        if (args.done())
            return usage_error(a == "--myname" ? "--myname needs a name"
                                               : "--queue needs a postgresql:// URL");
        (a == "--myname" ? myname : queue) = args.take();
    }
    if (!queue.empty()) {
        std::string problem = queue_url_problem(queue);
        if (!problem.empty())
            return usage_error(problem);
    }
    int status = line.resolve_base(true);
    if (status != 0)
        return status;
    return init_base(line.base(), myname, queue);
}

} // namespace tolvane::host::cli
