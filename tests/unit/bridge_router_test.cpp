// The bridge router both window hosts share: window operations at once, commands on the
// worker with the answer handed back to the window's thread, bad messages refused.
#include "shell/bridge_router.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace nivro::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Logs the name of each call in order. The edge given to start_resize_drag is dropped, so a test
// on this log cannot tell one edge from another.
struct RecordingWindow : WindowControls {
    std::vector<std::string> calls;
    void minimize() override { calls.push_back("minimize"); }
    void request_close() override { calls.push_back("request_close"); }
    void show() override { calls.push_back("show"); }
    void hide() override { calls.push_back("hide"); }
    void focus() override { calls.push_back("focus"); }
    void restore() override { calls.push_back("restore"); }
    void start_move_drag() override { calls.push_back("start_move_drag"); }
    void start_resize_drag(Edge) override { calls.push_back("start_resize_drag"); }
};

// Stands in for the window's thread: tasks posted from the worker wait here until the
// test runs them.
struct WindowThread {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;

    // The returned function may be called from any thread and keeps a pointer to this object, so
    // the object must outlive whoever holds it.
    BridgeRouter::Post poster() {
        return [this](std::function<void()> task) {
            std::lock_guard lock(m);
            tasks.push_back(std::move(task));
            cv.notify_all();
        };
    }
    // Runs the posted tasks until `n` have run; false on time-out.
    bool run(size_t n, std::chrono::milliseconds limit = 10s) {
        // The limit applies to each wait and not to the whole run: run(4) with the default can
        // wait up to 40 seconds before it gives up.
        for (size_t done = 0; done < n; ++done) {
            std::function<void()> task;
            {
                std::unique_lock lock(m);
                // The predicate is checked before sleeping, so a task posted before this call is
                // taken at once, and a spurious wake-up does not reach an empty queue.
                if (!cv.wait_for(lock, limit, [&] { return !tasks.empty(); })) return false;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            // Runs after the lock is released; a task that posts another one would otherwise lock
            // the same mutex twice and hang.
            task();
        }
        return true;
    }
};

// Both optionals empty means that no answer has come. The thread field records where the callback
// ran, so a test can check that it was the window's thread.
struct Answer {
    std::optional<std::string> resolved;
    std::optional<std::string> rejected;
    std::thread::id thread;
};

// The callbacks hold a reference to the answer, so it must still exist when a queued task runs
// them.
BridgeCall call_with(std::string text, Answer& answer) {
    BridgeCall call;
    call.text = std::move(text);
    call.resolve = [&answer](const std::string& v) {
        answer.resolved = v;
        answer.thread = std::this_thread::get_id();
    };
    call.reject = [&answer](const std::string& v) {
        answer.rejected = v;
        answer.thread = std::this_thread::get_id();
    };
    return call;
}

// Flattens each call to one line of text so that a table row can hold the expected call, for
// example: watch_games ["cs2.exe"] on.
struct RecordingServices : DesktopServices {
    std::vector<std::string> calls;
    void notify(const std::string& title, const std::string& body) override {
        calls.push_back("notify " + title + " | " + body);
    }
    void watch_games(std::vector<std::string> images, bool on) override {
        calls.push_back("watch_games " + json(images).dump() + (on ? " on" : " off"));
    }
};

// Members are built from top to bottom and destroyed in reverse, so the window, services, bodies
// and queue exist before the router gets them and outlast it. The table tests build a new one per
// row, which keeps the logs separate.
struct Router {
    RecordingWindow window;
    RecordingServices services;
    CommandBodies bodies;
    WindowThread ui;
    BridgeRouter router{window, bodies, worker, ui.poster(), &services};
    CommandWorker worker;  // joined first: its jobs use the router
};

TEST(BridgeRouter, WindowOperationsRunAtOnceAndUnknownOnesRunNothing) {
    // The last rows show that names match by exact case, and that an op which is present but not a
    // string is refused as an operation, even when it is null. The start_drag row also carries a
    // valid cmd, which must be ignored.
    const struct {
        const char* message;
        const char* call;  // nullptr: refused with `refusal`
        const char* refusal;
    } cases[] = {
        {R"({"op":"minimize"})", "minimize", nullptr},
        {R"({"op":"close"})", "request_close", nullptr},
        {R"({"op":"hide"})", "hide", nullptr},
        {R"({"op":"show"})", "show", nullptr},
        {R"({"op":"focus"})", "focus", nullptr},
        {R"({"op":"restore"})", "restore", nullptr},
        {R"({"op":"start_drag","cmd":"get_routes"})", "start_move_drag", nullptr},
        {R"({"op":"maximize"})", nullptr, "window operation not allowed: maximize"},
        {R"({"op":"Minimize"})", nullptr, "window operation not allowed: Minimize"},
        {R"({"op":1})", nullptr, "window operation must be a string"},
        {R"({"op":null})", nullptr, "window operation must be a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Router r;
        // Would become 1 if the cmd in the start_drag row were run as a command.
        int routes = 0;
        r.bodies.get_routes = [&] { return ++routes, json::array(); };
        Answer answer;
        r.router.handle(call_with(c.message, answer));
        if (c.call) {
            EXPECT_EQ(r.window.calls, std::vector<std::string>{c.call});
            EXPECT_EQ(answer.resolved, "null");
        } else {
            EXPECT_TRUE(r.window.calls.empty());
            EXPECT_EQ(answer.rejected, c.refusal);
        }
        // handle() is called on this thread and no queued task has been run yet, so equal ids show
        // that the answer came before handle() returned.
        EXPECT_EQ(answer.thread, std::this_thread::get_id());
        // An operation never becomes a command as well.
        EXPECT_FALSE(r.ui.run(1, 50ms));
        EXPECT_EQ(routes, 0);
    }
}

TEST(BridgeRouter, DesktopOperationsRunAtOnceOnlyWithArgumentsAsStated) {
    const std::string long_text(201, 'x');
    const std::string longest(200, 'x');
    // Each of these letters takes two bytes in UTF-8, so the string has 200 characters in 400
    // bytes; it is accepted below, which shows that the limit counts characters.
    const std::string cyrillic_200 = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "ж";
        return s;
    }();
    const std::string long_name(261, 'a');
    // Rows probe the limits: 200 characters pass and 201 fail for a title or body, 257 names
    // exceed 256, and a name of 261 exceeds 260. The control-character row pins the cleaning: the
    // leading tab, the trailing blank and the final line ends go, the bell between two words
    // becomes a space, and the newline inside the body stays.
    const struct {
        std::string message;
        std::string call;  // empty: refused with a text holding `refusal`
        std::string refusal;
    } cases[] = {
        {R"({"op":"notify","args":{"title":"NIVRO: подключено","body":"Германия, 24 мс","icon":"x"}})",
         "notify NIVRO: подключено | Германия, 24 мс", ""},
        {json({{"op", "notify"}, {"args", {{"title", "\ttab\abell "}, {"body", "two\nlines\r"}}}}).dump(),
         "notify tab bell | two\nlines", ""},
        {json({{"op", "notify"}, {"args", {{"title", longest}, {"body", cyrillic_200}}}}).dump(),
         "notify " + longest + " | " + cyrillic_200, ""},
        {json({{"op", "notify"}, {"args", {{"title", "t"}, {"body", long_text}}}}).dump(), "", "200"},
        {json({{"op", "notify"}, {"args", {{"title", long_text}, {"body", "b"}}}}).dump(), "", "200"},
        {R"({"op":"notify","args":{"title":"t"}})", "", "strings"},
        {R"({"op":"notify","args":{"title":1,"body":"b"}})", "", "strings"},
        {R"({"op":"notify"})", "", "strings"},
        {R"({"op":"notify","args":"text"})", "", "strings"},
        {R"({"op":"watch_games","args":{"procs":["cs2.exe","Dota2.exe"],"on":true}})",
         R"(watch_games ["cs2.exe","Dota2.exe"] on)", ""},
        {R"({"op":"watch_games","args":{"procs":[],"on":false}})", "watch_games [] off", ""},
        {R"({"op":"watch_games","args":{"procs":["cs2.exe"]}})", "", "on must be a boolean"},
        {R"({"op":"watch_games","args":{"procs":"cs2.exe","on":true}})", "", "array of strings"},
        {R"({"op":"watch_games","args":{"procs":["cs2.exe",2],"on":true}})", "", "array of strings"},
        {json({{"op", "watch_games"}, {"args", {{"procs", json::array({long_name})}, {"on", true}}}}).dump(), "",
         "260"},
        {json({{"op", "watch_games"}, {"args", {{"procs", std::vector<std::string>(257, "a.exe")}, {"on", true}}}})
             .dump(),
         "", "256"},
        {R"({"op":"launch","args":{"path":"/bin/sh"}})", "", "window operation not allowed: launch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Router r;
        Answer answer;
        r.router.handle(call_with(c.message, answer));
        EXPECT_TRUE(r.window.calls.empty());
        if (!c.call.empty()) {
            // Indexing is guarded because a wrongly refused row leaves the list empty; the count
            // below rules out a second call.
            EXPECT_EQ(r.services.calls.empty() ? "" : r.services.calls[0], c.call);
            EXPECT_EQ(r.services.calls.size(), 1u);
            EXPECT_EQ(answer.resolved, "null");
        } else {
            EXPECT_TRUE(r.services.calls.empty());
            ASSERT_TRUE(answer.rejected);
            EXPECT_NE(answer.rejected->find(c.refusal), std::string::npos) << *answer.rejected;
        }
        EXPECT_EQ(answer.thread, std::this_thread::get_id());
    }
}

// Refusal has two stages: first text that is not a JSON object, whether empty, broken, an array or
// a string, and then an object with neither an op nor a string cmd.
TEST(BridgeRouter, MessagesItCannotReadAreRefusedAtOnce) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "the bridge takes a JSON object"},
        {"{", "the bridge takes a JSON object"},
        {R"(["get_routes"])", "the bridge takes a JSON object"},
        {R"("get_routes")", "the bridge takes a JSON object"},
        {R"({})", "command name must be a string"},
        {R"({"cmd":5})", "command name must be a string"},
        {R"({"args":{}})", "command name must be a string"},
    };
    for (const auto& [message, refusal] : cases) {
        SCOPED_TRACE(message);
        Router r;
        Answer answer;
        r.router.handle(call_with(message, answer));
        EXPECT_EQ(answer.rejected, refusal);
        EXPECT_FALSE(answer.resolved);
        EXPECT_TRUE(r.window.calls.empty());
    }
}

TEST(BridgeRouter, CommandsRunOnTheWorkerAndAreAnsweredOnTheWindowThreadInOrder) {
    Router r;
    // This id and the arguments below are written on the worker and read after run(4). The worker
    // posts its answer under the queue's mutex and run() takes that mutex, so the writes are
    // visible by then and need no lock of their own.
    std::thread::id body_thread;
    std::optional<ConnectArgs> seen;
    r.bodies.get_routes = [&] {
        body_thread = std::this_thread::get_id();
        return json::array({{{"id", "DE"}, {"name", "Франкфурт"}}});
    };
    r.bodies.connect = [&](const ConnectArgs& a) {
        seen = a;
        return json{{"ok", true}};
    };
    Answer routes, connect, unknown, bad_args;
    r.router.handle(call_with(R"({"cmd":"get_routes"})", routes));
    r.router.handle(call_with(R"({"cmd":"connect","args":{"route":"DE","system":true}})", connect));
    r.router.handle(call_with(R"({"cmd":"format_disk","args":{}})", unknown));
    r.router.handle(call_with(R"({"cmd":"connect","args":{"route":7}})", bad_args));
    // Nothing is answered before the window thread runs the answers.
    EXPECT_FALSE(routes.resolved || routes.rejected);

    // Four tasks for four calls: the unknown command and the bad arguments are refused through the
    // queue too, unlike the unreadable messages in the test above.
    ASSERT_TRUE(r.ui.run(4));
    EXPECT_NE(body_thread, std::this_thread::get_id());
    EXPECT_EQ(routes.resolved, R"([{"id":"DE","name":"Франкфурт"}])");
    EXPECT_EQ(routes.thread, std::this_thread::get_id());
    EXPECT_EQ(connect.resolved, R"({"ok":true})");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->route, "DE");
    EXPECT_TRUE(seen->system);
    EXPECT_TRUE(unknown.rejected);
    EXPECT_FALSE(unknown.resolved);
    EXPECT_TRUE(bad_args.rejected);
    EXPECT_EQ(seen->route, "DE") << "a rejected call runs nothing";
}

TEST(BridgeRouter, AfterStopCommandsRunNothingAndGetNoAnswerButTheWindowStillObeys) {
    Router r;
    int routes = 0;
    r.bodies.get_routes = [&] { return ++routes, json::array(); };
    r.router.stop_commands();
    Answer command, op;
    r.router.handle(call_with(R"({"cmd":"get_routes"})", command));
    r.router.handle(call_with(R"({"op":"hide"})", op));
    // Waits 200 ms for a task that must not come; the hide operation was already answered inside
    // handle() and posts nothing.
    EXPECT_FALSE(r.ui.run(1, 200ms));
    EXPECT_EQ(routes, 0);
    EXPECT_FALSE(command.resolved || command.rejected);
    EXPECT_EQ(op.resolved, "null");
    EXPECT_EQ(r.window.calls, std::vector<std::string>{"hide"});
}

}  // namespace
}  // namespace nivro::shell
