// Runtime layer: thread stacks, the thread pool, the ".dll" loader, file copy and delete,
// message boxes without and with a handler.
#include "platform/winrt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Calls the runtime layer with real threads, a real shared library and real files, and checks what
// can be observed from outside. Thread procedures get a pointer to an object on the test's own
// stack and report through it, while the test polls or waits with a time limit, so a lost thread
// becomes a failure and not a hang. The file tests work in a temporary directory made by their
// fixture. The message box and beep handlers write to globals that the test reads after the call.
struct StackProbe {
    // Set after size and read before it; being atomic, it makes the size visible to the thread
    // that sees it become 1.
    std::atomic<int> done{0};
    // Stays 0 when the attributes cannot be read, which then fails the comparison with the
    // minimum.
    size_t size = 0;
};

void TV_CDECL measure_stack(void *arg)
{
    StackProbe *probe = static_cast<StackProbe *>(arg);
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, so the size is the one it really has and not
    // the one that was requested.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &probe->size);
        pthread_attr_destroy(&attr);
    }
    probe->done = 1;
}

size_t stack_of_thread_asking(uint32_t ask)
{
    StackProbe probe;
    EXPECT_NE(wr_begin_thread(measure_stack, ask, &probe), 0u);
    // Polls at most 500 times 10 ms, about five seconds.
    for (int i = 0; i < 500 && !probe.done; i++)
        wr_sleep(10);
    EXPECT_TRUE(probe.done);
    return probe.size;
}

TEST(Threads, StackIsAtLeastTheMinimumAndLargerAsksAreHonoured)
{
    EXPECT_GE(stack_of_thread_asking(32768), size_t(WR_MIN_THREAD_STACK));
    EXPECT_GE(stack_of_thread_asking(0), size_t(WR_MIN_THREAD_STACK));
    EXPECT_GE(stack_of_thread_asking(4u << 20), size_t(4u << 20));
    // Without a procedure there is nothing to run, and 0 is the value that reports failure.
    EXPECT_EQ(wr_begin_thread(nullptr, 0, nullptr), 0u);
}

// Shared by all procedures of one round and by the test, and guarded by lock. The one condition
// variable announces two events, everybody having arrived and a procedure having left, so each
// waiter checks its own predicate.
struct Rendezvous {
    std::mutex lock;
    std::condition_variable all_in;
    int arrived = 0;
    int expected = 0;
    int left = 0;
    std::set<uint32_t> threads;
};

void TV_CDECL meet_the_others(void *arg)
{
    Rendezvous *r = static_cast<Rendezvous *>(arg);
    std::unique_lock<std::mutex> hold(r->lock);
    r->threads.insert(wr_thread_id());
    if (++r->arrived == r->expected)
        r->all_in.notify_all();
    // Waiting releases the lock, which lets the next procedure in. With fewer threads than
    // procedures the count would never reach expected while these wait, and the limit ends that.
    r->all_in.wait_for(hold, std::chrono::seconds(10), [r]() { return r->arrived >= r->expected; });
    r->left++;
    // Wakes the test, which waits for left. It cannot go on before this procedure gives up the
    // lock on return.
    r->all_in.notify_all();
}

void TV_CDECL note_thread(void *arg)
{
    static_cast<std::atomic<uint32_t> *>(arg)->store(wr_thread_id());
}

TEST(Threads, EveryProcedureGetsAThreadOfItsOwnAndThreadsAreReused)
{
    /* procedures that wait for each other: none may wait for a thread */
    Rendezvous r;
    // Twelve procedures hold twelve threads at once; if only eight could run, arrived would stop
    // at 8 and the test's wait would time out.
    r.expected = 12;
    for (int i = 0; i < r.expected; i++)
        ASSERT_NE(wr_begin_thread(meet_the_others, 32768, &r), 0u);
    {
        std::unique_lock<std::mutex> hold(r.lock);
        EXPECT_TRUE(r.all_in.wait_for(hold, std::chrono::seconds(10),
                                      [&r]() { return r.arrived == r.expected; }));
        // The ids were collected while the procedures were waiting for each other, so equal ids
        // would mean one thread had run two of them.
        EXPECT_EQ(r.threads.size(), size_t(r.expected));
        /* every procedure is done with r before it goes */
        ASSERT_TRUE(r.all_in.wait_for(hold, std::chrono::seconds(20),
                                      [&r]() { return r.left == r.expected; }));
    }

    /* one procedure after the other: the threads that ended a procedure run
     * the next ones */
    std::set<uint32_t> seen;
    bool reused = false;
    for (int i = 0; i < 40 && !reused; i++) {
        // Zero stands for not reported yet, so the loop below waits until the procedure has stored
        // its thread id.
        std::atomic<uint32_t> tid{0};
        ASSERT_NE(wr_begin_thread(note_thread, 0, &tid), 0u);
        for (int wait = 0; wait < 500 && !tid.load(); wait++)
            wr_sleep(10);
        ASSERT_NE(tid.load(), 0u);
        // An insert that adds nothing means the id came up earlier in this loop; the second test
        // also accepts a thread known from the first round. Either one ends the loop.
        reused = !seen.insert(tid.load()).second || r.threads.count(tid.load()) > 0;
        // Leaves the procedure time to return after storing its id, so that its thread can be free
        // for the next request.
        wr_sleep(20);
    }
    EXPECT_TRUE(reused);
}

TEST(Time, TickCountAdvancesWithSleep)
{
    uint32_t before = wr_tick_count();
    wr_sleep(50);
    // Unsigned subtraction stays right when the counter wraps: from 4294967290 to 50 gives 56.
    uint32_t elapsed = wr_tick_count() - before;
    EXPECT_GE(elapsed, 50u);
    // The wide upper bound allows for a busy machine but still catches a wrong unit, as 50 ms
    // counted in microseconds would be 50000.
    EXPECT_LT(elapsed, 5000u);
    EXPECT_EQ(wr_thread_id(), static_cast<uint32_t>(getpid())); // the main thread
}

TEST(Libraries, DllNameLoadsTheSharedObject)
{
    std::string dir = TE_PROBE_DIR;
    void *lib = wr_load_library((dir + "/te_probe.dll").c_str());
    ASSERT_NE(lib, nullptr);
    // The probe library exports this function as extern "C", so its plain name can be looked up;
    // the 42 it returns proves that the right code was reached.
    auto answer = reinterpret_cast<int (*)()>(wr_get_proc_address(lib, "probe_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(wr_get_proc_address(lib, "no_such_entry"), nullptr);
    // Holds for a null result as well as for another handle; only a loader that folds the case of
    // names would return the same one.
    EXPECT_NE(wr_load_library((dir + "/TE_PROBE.DLL").c_str()), lib) << "names stay as given";
    EXPECT_EQ(wr_load_library((dir + "/missing.dll").c_str()), nullptr);
    EXPECT_EQ(wr_load_library(nullptr), nullptr);
    EXPECT_EQ(wr_get_proc_address(nullptr, "probe_answer"), nullptr);
}

class Files : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        // Has to be a writable array, because mkdtemp puts the final name over the X characters.
        char tmpl[] = "/tmp/tv_copy_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        for (const std::string &name : entries())
            unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }
    std::string path(const char *name) const { return dir + "/" + name; }
    void write(const char *name, const std::string &text) const
    {
        // The temporary stream is closed at the end of the statement, so the whole text is in the
        // file before a copy reads it.
        std::ofstream(path(name), std::ios::binary) << text;
    }
    std::string read(const char *name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Skips only the two directory links, so a leftover temporary file with a leading dot would be
    // counted too.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
};

TEST_F(Files, CopyOverwriteAndFailIfExists)
{
    std::string big(200000, 'x');
    // Makes 200005 bytes, so a copy in blocks of 64 KiB, for example, needs three full blocks and
    // a short last one, and the line end must come through unchanged.
    big += "\r\nend";
    write("TOLVANEE.ACL", big);
    EXPECT_EQ(wr_copy_file(path("TOLVANEE.ACL").c_str(), path("copy").c_str(), 1), 1);
    EXPECT_EQ(read("copy"), big);

    write("other", "new text");
    EXPECT_EQ(wr_copy_file(path("other").c_str(), path("copy").c_str(), 1), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read("copy"), big) << "fail_if_exists must keep the old file";
    EXPECT_EQ(wr_copy_file(path("other").c_str(), path("copy").c_str(), 0), 1);
    EXPECT_EQ(read("copy"), "new text");

    // These three fail for a missing source, a directory as source and a missing target directory;
    // the first two name an existing destination, which has to keep its content.
    EXPECT_EQ(wr_copy_file(path("absent").c_str(), path("copy").c_str(), 0), 0);
    EXPECT_EQ(wr_copy_file(dir.c_str(), path("copy").c_str(), 0), 0); // a directory
    EXPECT_EQ(wr_copy_file(path("other").c_str(), path("no/such/dir").c_str(), 0), 0);
    EXPECT_EQ(read("copy"), "new text");
    // The three are TOLVANEE.ACL, copy and other.
    EXPECT_EQ(entries().size(), 3u) << "no temporary file may be left behind";
}

/* a destination that links elsewhere (the base's TOLVANEE.ACL leading to
 * /etc/tolvane) gets the copy where it leads and stays a link */
TEST_F(Files, CopyOverALinkWritesWhereItLeads)
{
    mkdir(path("etc").c_str(), 0755);
    write("etc/TOLVANEE.ACL", "old\r\n");
    // The target is relative, so it is resolved from the directory that holds the link and not
    // from the working directory.
    ASSERT_EQ(symlink("etc/TOLVANEE.ACL", path("TOLVANEE.ACL").c_str()), 0);
    write("new", "*.test,1\r\n");
    ASSERT_EQ(wr_copy_file(path("new").c_str(), path("TOLVANEE.ACL").c_str(), 0), 1);
    struct stat st;
    // lstat describes the link itself, where stat would follow it and hide a replacement.
    ASSERT_EQ(lstat(path("TOLVANEE.ACL").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    EXPECT_EQ(read("etc/TOLVANEE.ACL"), "*.test,1\r\n");
    EXPECT_EQ(wr_copy_file(path("new").c_str(), path("TOLVANEE.ACL").c_str(), 1), 0);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(Files, CopyIsOwnerOnlyUnlessTheDestinationHasAModeAndDeleteRemoves)
{
    /* a new file is owner-only whatever the source's mode; a file that exists
     * keeps the mode its owner gave it */
    struct Case {
        const char *name;
        mode_t source;
        int destination; /* mode of an existing destination, -1: none */
        mode_t expected;
    } cases[] = {
        {"owner-only source", 0600, -1, 0600},
        {"readable source", 0644, -1, 0600},
        {"executable source", 0755, -1, 0600},
        {"existing destination", 0644, 0640, 0640},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Removes the result of the case before, so that the cases with -1 really start without a
        // destination.
        unlink(path("dest").c_str());
        write("secret", "k");
        // Set explicitly, because the mode given at creation depends on the umask.
        chmod(path("secret").c_str(), k.source);
        if (k.destination >= 0) {
            write("dest", "old");
            chmod(path("dest").c_str(), static_cast<mode_t>(k.destination));
        }
        ASSERT_EQ(wr_copy_file(path("secret").c_str(), path("dest").c_str(), 0), 1);
        struct stat st;
        ASSERT_EQ(stat(path("dest").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, k.expected);
        EXPECT_EQ(read("dest"), "k");
    }

    EXPECT_EQ(wr_delete_file(path("dest").c_str()), 1);
    EXPECT_EQ(access(path("dest").c_str(), F_OK), -1);
    // A second delete finds nothing and reports 0; a directory is refused in the same way.
    EXPECT_EQ(wr_delete_file(path("dest").c_str()), 0);
    EXPECT_EQ(wr_delete_file(dir.c_str()), 0);
}

// The handlers take no context argument, so what they saw has to be left in globals.
int g_box_calls = 0;
std::string g_box_seen;
int TV_CDECL cancel_everything(Window *, const char *text, const char *caption, uint32_t flags)
{
    g_box_calls++;
    g_box_seen = std::string(caption) + "|" + text;
    // Differs from the default answer OK, which shows that the result came from the handler.
    return WR_ID_CANCEL;
}
uint32_t g_beep_seen = 0;
void TV_CDECL record_beep(uint32_t type)
{
    g_beep_seen = type;
}

TEST(MessageBoxes, DefaultAnswerWithoutHandlerAndTheHandlersAnswerWithOne)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(wr_message_box(nullptr, "Line one\nline two", "Tolvane", WR_MB_ICONSTOP), WR_ID_OK);
    wr_message_beep(WR_MB_ICONINFO);
    std::string err = testing::internal::GetCapturedStderr();
    // Position 0 means the output starts with caption and text, the line break in the text having
    // become a blank.
    EXPECT_EQ(err.find("Tolvane: Line one line two\n"), 0u) << err;
    EXPECT_NE(err.find("beep"), std::string::npos);

    wr_set_message_box_handler(cancel_everything);
    wr_set_beep_handler(record_beep);
    EXPECT_EQ(wr_message_box(nullptr, "text", "cap", WR_MB_OK), WR_ID_CANCEL);
    wr_message_beep(0x30);
    EXPECT_EQ(g_box_seen, "cap|text");
    EXPECT_EQ(g_beep_seen, 0x30u);
    // The handlers are process-wide; null restores the default for tests that run later.
    wr_set_message_box_handler(nullptr);
    wr_set_beep_handler(nullptr);
}

} // namespace
