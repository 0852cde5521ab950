/*
 * ui_thread.cpp - the console's work on the host's user-interface thread
 * (ui_thread.h): a small window of the host's own receives one posted message
 * per task, and the thread that pumps window messages runs it.
 *
 * Tasks wait in a table by number; the posted message carries only the
 * number, so a task whose waiter gave up is dropped when its message arrives,
 * and detaching drops every task left. A waiter that gives up while its task
 * runs waits for the end of it (tasks do not block), so a task may use what
 * its caller holds. Serves console/ (window_json.cpp and
 * the routes). Talks to the window layer.
 */
#include "system/host/console/ui_thread.h"

#include "system/host/util/guard.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "platform/winrt.h"

namespace tolvane::host {

namespace {

constexpr const char *RECEIVER_CLASS = "tolvane_console_tasks";
constexpr uint32_t MSG_TASK = 0x8002;

struct Task {
    std::function<void()> run;
    bool waited = false; /* a waiter wants to know when it ran */
    bool running = false;
    bool done = false;
};

std::mutex g_mutex;
std::condition_variable g_done;
std::map<uint64_t, std::shared_ptr<Task>> g_tasks;
uint64_t g_serial = 0;
Window *g_receiver = nullptr;

// receiver_proc - run the task the message names, if it still waits.
intptr_t TV_CDECL receiver_proc(Window *window, uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    if (message != MSG_TASK)
        return wr_def_dlg_proc(window, message, wparam, lparam);
    std::shared_ptr<Task> task;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        auto it = g_tasks.find(static_cast<uint64_t>(wparam));
        if (it == g_tasks.end())
            return 0;
        task = it->second;
        task->running = true;
        if (!task->waited)
            g_tasks.erase(it);
    }
    guarded_call("console window task", [&] { task->run(); });
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        task->running = false;
        task->done = true;
    }
    g_done.notify_all();
    return 1;
}

// enqueue - a numbered task and its message; 0 without a receiver.
uint64_t enqueue(const std::shared_ptr<Task> &task)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    if (!g_receiver)
        return 0;
    uint64_t serial = ++g_serial;
    g_tasks[serial] = task;
    if (!wr_post_message(g_receiver, MSG_TASK, static_cast<uintptr_t>(serial), 0)) {
        g_tasks.erase(serial);
        return 0;
    }
    return serial;
}

} // namespace

bool ui_thread_attach()
{
    wr_register_class(RECEIVER_CLASS, receiver_proc, nullptr);
    Window *receiver = wr_create_window(RECEIVER_CLASS, nullptr, nullptr);
    std::lock_guard<std::mutex> guard(g_mutex);
    g_receiver = receiver;
    return receiver != nullptr;
}

void ui_thread_detach()
{
    Window *receiver;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        receiver = g_receiver;
        g_receiver = nullptr;
        g_tasks.clear();
    }
    g_done.notify_all();
    if (receiver)
        wr_destroy_window(receiver);
}

bool ui_run(const std::function<void()> &task, int timeout_ms)
{
    auto t = std::make_shared<Task>();
    t->run = task;
    t->waited = true;
    uint64_t serial = enqueue(t);
    if (!serial)
        return false;
    std::unique_lock<std::mutex> lock(g_mutex);
    g_done.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return t->done || !g_tasks.count(serial); });
    /* once out of the table it cannot start; one that started is let finish,
     * since it may use what the caller holds */
    g_tasks.erase(serial);
    g_done.wait(lock, [&] { return !t->running; });
    return t->done;
}

bool ui_post(std::function<void()> task)
{
    auto t = std::make_shared<Task>();
    t->run = std::move(task);
    return enqueue(t) != 0;
}

} // namespace tolvane::host
