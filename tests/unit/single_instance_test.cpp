// The per-user instance guard on its abstract socket: hand-over, races, squatters.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "platform/single_instance.h"

namespace nivro::platform {
namespace {

using namespace std::chrono_literals;

// Claims an instance name in several situations and checks the role each claim gets: the first is
// primary, later ones hand their arguments over to it, and one that meets another user's socket
// fails. A primary has to call listen before its sink can receive anything, and the tests wait on
// Received for the delivery rather than expect it at once. Process id and a random number make
// each test's name its own, so parallel runs do not meet.
std::string unique_id() {
    std::random_device rd;
    return "net.nivro.test." + std::to_string(getpid()) + "." + std::to_string(rd());
}

// Collects hand-overs under a mutex. The sink keeps a pointer to this object, so it is declared
// before the guards that use it and outlives them.
struct Received {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Handover> all;

    std::function<void(Handover)> sink() {
        return [this](Handover h) {
            std::lock_guard lock(m);
            all.push_back(std::move(h));
            cv.notify_all();
        };
    }
    // Waits up to 10 s for at least n hand-overs. The condition is checked first, so those that
    // came before the call count too.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return all.size() >= n; });
    }
};

TEST(SingleInstance, SecondStartHandsItsArgumentsAndFolderOver) {
    const std::string id = unique_id();
    Received got;
    auto first = InstanceGuard::claim(id, {{"nivro"}, "/first"});
    ASSERT_EQ(first.role(), InstanceGuard::Role::primary);
    first.listen(got.sink());

    // The space and the empty last argument show that the boundaries between arguments survive the
    // transfer.
    auto second = InstanceGuard::claim(id, {{"nivro", "--some", "arg with space", ""}, "/work/there"});
    EXPECT_EQ(second.role(), InstanceGuard::Role::handed_over);
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.all[0].args, (std::vector<std::string>{"nivro", "--some", "arg with space", ""}));
    EXPECT_EQ(got.all[0].cwd, "/work/there");

    // Another identifier is another program.
    EXPECT_EQ(InstanceGuard::claim(id + ".other", {{}, "/"}).role(), InstanceGuard::Role::primary);
}

TEST(SingleInstance, SimultaneousStartsLeaveExactlyOnePrimary) {
    const std::string id = unique_id();
    Received got;
    constexpr int starts = 6;
    // Sized up front so that each thread fills its own element without a lock. The guards are kept
    // until after the joins; a primary destroyed early would free the name and let a second one
    // appear.
    std::vector<std::optional<InstanceGuard>> guards(starts);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < starts; ++i) {
        threads.emplace_back([&, i] {
            // A simple barrier: no thread claims before all six are running, so the claims really
            // compete.
            ready.fetch_add(1);
            while (ready.load() < starts) std::this_thread::yield();
            auto g = InstanceGuard::claim(id, {{"nivro"}, "/"});
            // Listens at once, inside the thread, because the other five may already be trying to
            // hand over.
            if (g.role() == InstanceGuard::Role::primary) g.listen(got.sink());
            guards[i].emplace(std::move(g));
        });
    }
    for (auto& t : threads) t.join();
    int primaries = 0, handed = 0;
    for (auto& g : guards) {
        primaries += g->role() == InstanceGuard::Role::primary;
        handed += g->role() == InstanceGuard::Role::handed_over;
    }
    EXPECT_EQ(primaries, 1);
    EXPECT_EQ(handed, starts - 1);
    EXPECT_TRUE(got.wait_for(starts - 1));
}

TEST(SingleInstance, NameIsFreeAgainOnceThePrimaryIsGone) {
    const std::string id = unique_id();
    {
        // The inner scope destroys the guard, and that alone has to release the name.
        auto first = InstanceGuard::claim(id, {{}, "/"});
        ASSERT_EQ(first.role(), InstanceGuard::Role::primary);
        first.listen([](Handover) {});
    }
    EXPECT_EQ(InstanceGuard::claim(id, {{}, "/"}).role(), InstanceGuard::Role::primary);
}

// Another user holding our name gets neither our arguments nor a hand-over.
TEST(SingleInstance, SquatterOfAnotherUserIsNotTrusted) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string id = unique_id();
    // The child writes one byte once it is listening, so the claim below cannot come too early and
    // find the name free.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // _exit rather than exit, so the child does not run the exit handlers or flush the buffers
        // it inherited from the test program.
        if (setuid(65534) != 0) _exit(1);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string name = id + ".0";
        // The first byte of sun_path stays zero, which on Linux marks an abstract name. The length
        // passed to bind ends right after the name, since further zero bytes would count as part
        // of it.
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), offsetof(sockaddr_un, sun_path) + 1 + name.size()) != 0 ||
            listen(fd, 4) != 0) {
            _exit(1);
        }
        char b = 'r';
        if (write(ready[1], &b, 1) != 1) _exit(1);
        for (;;) pause();
    }
    // With the parent's write end closed, a child that exits early makes the read return 0 instead
    // of blocking for good.
    close(ready[1]);
    char b = 0;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    close(ready[0]);
    EXPECT_EQ(InstanceGuard::claim(id, {{"secret"}, "/"}).role(), InstanceGuard::Role::failed);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace nivro::platform
