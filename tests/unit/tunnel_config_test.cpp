// The configuration request, the test of its answer and the file, against a real
// loopback service.
#include "core/tunnel_config.h"

#include <grp.h>
#include <gtest/gtest.h>

#include "tunnel_test_support.h"

namespace nivro {
namespace {

using nlohmann::json;
using test::http_answer;
using namespace std::chrono_literals;

class TunnelConfigTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    // Built from dir.path(), so it has to stay declared after dir: members are initialised in
    // declaration order. GoogleTest makes a new fixture for each test, so no files carry over from
    // one test to the next.
    test::TestPki pki = test::make_test_pki(dir.path() / "pki");
};

// Leaving procs out gives nullopt, which is a different state from an empty list. The table below
// passes both, and neither may put a procs parameter into the request.
ConnectArgs selection(std::string route, bool system,
                      std::optional<std::vector<std::string>> procs = std::nullopt) {
    ConnectArgs args;
    args.route = std::move(route);
    args.system = system;
    args.procs = std::move(procs);
    return args;
}

// The target is compared as raw text, still percent-encoded, so a change in parameter order or
// escaping fails here even if a server would decode both forms alike.
TEST_F(TunnelConfigTest, RequestTargetsAsTheServiceReceivesThem) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        ConnectArgs args;
        std::string target;
    };
    // A comma between names is a separator and stays bare, while a comma inside a name must be
    // escaped. So the single name x,y%20#z+.exe becomes x%2Cy%2520%23z%2B.exe: its own percent
    // sign turns into %25, which keeps the literal text %20 from being decoded as a space.
    // Non-ASCII names are escaped byte by byte in UTF-8, so the first letter of the Cyrillic name
    // gives %D0%98.
    const std::vector<Case> cases = {
        {"defaults", ConnectArgs{}, "/api/nivro/config?route=SE"},
        {"system wins over procs", selection("DE", true, Names{"cs2.exe"}),
         "/api/nivro/config?route=DE&system=1"},
        {"procs in order", selection("SE", false, Names{"cs2.exe", "csgo.exe", "dota2.exe"}),
         "/api/nivro/config?route=SE&procs=cs2.exe,csgo.exe,dota2.exe"},
        {"empty procs", selection("SE", false, Names{}), "/api/nivro/config?route=SE"},
        {"empty route", selection("", false), "/api/nivro/config?route="},
        {"names with spaces",
         selection("SE", false, Names{"League of Legends.exe", "Diablo IV.exe"}),
         "/api/nivro/config?route=SE&procs=League%20of%20Legends.exe,Diablo%20IV.exe"},
        {"ampersand and equals stay inside the name",
         selection("SE", false, Names{"a&system=1.exe", "b.exe"}),
         "/api/nivro/config?route=SE&procs=a%26system%3D1.exe,b.exe"},
        {"comma, percent, hash and plus stay inside the name",
         selection("SE", false, Names{"x,y%20#z+.exe"}),
         "/api/nivro/config?route=SE&procs=x%2Cy%2520%23z%2B.exe"},
        {"route with ampersand", selection("SE&system=1", false, Names{"a.exe"}),
         "/api/nivro/config?route=SE%26system%3D1&procs=a.exe"},
        {"route with hash", selection("SE#x", true), "/api/nivro/config?route=SE%23x&system=1"},
        {"non-ASCII name", selection("SE", false, Names{"Игра.exe"}),
         "/api/nivro/config?route=SE&procs=%D0%98%D0%B3%D1%80%D0%B0.exe"},
        {"unreserved characters kept", selection("s-E_1.~", false, Names{"A-z_0.9~.exe"}),
         "/api/nivro/config?route=s-E_1.~&procs=A-z_0.9~.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case means its request list holds this case's traffic alone. The
        // reply is a minimal accepted answer, so a failure points at the request and not at the
        // judging of the answer.
        test::HttpsServer server(pki,
                                 [](test::Exchange& ex) { ex.reply(200, R"({"outbounds":[]})"); });
        auto fetched = fetch_tunnel_config({server.url("/api/nivro"), pki.ca_pem, 5s}, c.args);
        EXPECT_TRUE(fetched.accepted);
        auto seen = server.requests();
        // This has to be fatal, because seen[0] is read next and would be out of range on an empty
        // list. Exactly one also rules out a repeated request.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_EQ(seen[0].target, c.target);
        EXPECT_TRUE(seen[0].body.empty());
        EXPECT_EQ(seen[0].headers.count("content-type"), 0u);
    }
}

TEST_F(TunnelConfigTest, AcceptsOnlyAnObjectWithOutbounds) {
    // The result expected when the service answered 200 but the body is unusable and names no
    // error of its own. The status stays null here; the 503 case below is the one that carries its
    // number.
    const json defaults = {
        {"ok", false}, {"offline", false}, {"status", nullptr}, {"error", "config_failed"}};
    struct Case {
        const char* name;
        std::string raw_answer;  // empty: the connection closes without an answer
        bool accepted;
        json value;
    };
    // Three rules meet in this table. A status of 503 is refused although its body has outbounds.
    // The outbounds key must sit at the top level in exactly this spelling, but its value may be
    // null. In a refused object, the members error, status and offline replace the defaults with
    // whatever type they have, even null, whereas ok stays false although the answer says true.
    const std::vector<Case> cases = {
        {"outbounds null", http_answer(200, R"({"outbounds":null})"), true,
         json{{"outbounds", nullptr}}},
        {"a full configuration",
         http_answer(200, R"({"log":{},"outbounds":[{"type":"direct"}],"z":1})"), true,
         json::parse(R"({"log":{},"outbounds":[{"type":"direct"}],"z":1})")},
        {"no answer", "", false,
         json{{"ok", false}, {"offline", true}, {"status", nullptr}, {"error", "config_failed"}}},
        {"503", http_answer(503, R"({"outbounds":[]})"), false,
         json{{"ok", false}, {"offline", false}, {"status", 503}, {"error", "config_failed"}}},
        {"not JSON", http_answer(200, "<html>", "text/html"), false, defaults},
        {"empty body", http_answer(200, ""), false, defaults},
        {"an array", http_answer(200, R"([{"outbounds":[]}])"), false, defaults},
        {"a text", http_answer(200, R"("outbounds")"), false, defaults},
        {"outbounds only nested", http_answer(200, R"({"config":{"outbounds":[]}})"), false,
         defaults},
        {"key in other case", http_answer(200, R"({"Outbounds":[]})"), false, defaults},
        {"own error", http_answer(200, R"({"ok":false,"error":"route_closed"})"), false,
         json{{"ok", false}, {"offline", false}, {"status", nullptr}, {"error", "route_closed"}}},
        {"members copied whole, whatever their type",
         http_answer(200,
                     R"({"error":{"code":7,"text":"x"},"status":"busy","offline":1,"ok":true})"),
         false,
         json{{"ok", false},
              {"offline", 1},
              {"status", "busy"},
              {"error", {{"code", 7}, {"text", "x"}}}}},
        {"null members copied as null", http_answer(200, R"({"error":null,"offline":null})"), false,
         json{{"ok", false}, {"offline", nullptr}, {"status", nullptr}, {"error", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HttpsServer server(pki, [&](test::Exchange& ex) { ex.send(c.raw_answer); });
        auto fetched =
            fetch_tunnel_config({server.url("/api/nivro"), pki.ca_pem, 5s}, ConnectArgs{});
        EXPECT_EQ(fetched.accepted, c.accepted);
        // On acceptance the value is the whole parsed answer, otherwise the failure object. JSON
        // equality ignores key order but not type, so offline must come back as the number 1 and
        // not as true.
        EXPECT_EQ(fetched.value, c.value);
    }
}

TEST_F(TunnelConfigTest, WritesCompactSortedJsonReadableByTheOwnerAlone) {
    auto program = dir.path() / "program";
    std::filesystem::create_directories(program);
    // Spaces, line breaks and unsorted keys at two levels are put in on purpose, so that copying
    // the answer's text through unchanged could not pass.
    const std::string answer =
        " {\"z\": 1, \"outbounds\" : [ {\"tag\":\"b\",\"type\":\"vless\"} ],\n"
        " \"a\": {\"y\": [1, 2.5, null], \"b\": \"\\u00fc\\n\\\"\"}, \"m\": true } ";
    auto path = write_tunnel_config(program, json::parse(answer));
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, program / "nivro-tunnel.json");
    EXPECT_EQ(test::read_file(*path),
              "{\"a\":{\"b\":\"\xC3\xBC\\n\\\"\",\"y\":[1,2.5,null]},\"m\":true,"
              "\"outbounds\":[{\"tag\":\"b\",\"type\":\"vless\"}],\"z\":1}");
    EXPECT_EQ(test::file_mode(*path), 0600u);
}

TEST_F(TunnelConfigTest, RewritesAnExistingFileInPlaceAndNarrowsItsMode) {
    auto program = dir.path() / "program";
    std::filesystem::create_directories(program);
    auto file = program / "nivro-tunnel.json";
    {
        // The inner scope closes the stream, so all 4096 bytes are on disk before the mode is
        // changed and the file examined. The old content is far longer than the new 18 bytes, so
        // without truncation a tail of x would remain and fail the comparison.
        std::ofstream old(file);
        old << std::string(4096, 'x');
    }
    ::chmod(file.c_str(), 0666);
    struct stat before {};
    ::stat(file.c_str(), &before);

    ASSERT_TRUE(write_tunnel_config(program, json{{"outbounds", nullptr}}));
    EXPECT_EQ(test::read_file(file), R"({"outbounds":null})");
    EXPECT_EQ(test::file_mode(file), 0600u);
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the same file: no temporary file, no rename
}

TEST_F(TunnelConfigTest, ModeIsOwnerOnlyWhateverTheUmask) {
    auto program = dir.path() / "program";
    std::filesystem::create_directories(program);
    // A umask of 0 takes no bits away, so the mode seen afterwards is the one the writer itself
    // brought about.
    mode_t old = ::umask(0);
    auto path = write_tunnel_config(program, json{{"outbounds", json::array()}});
    ::umask(old);
    // Checked only after the umask is restored: a failed ASSERT leaves the test at once, and the
    // umask belongs to the whole process, so later tests would inherit 0.
    ASSERT_TRUE(path);
    EXPECT_EQ(test::file_mode(*path), 0600u);
}

TEST_F(TunnelConfigTest, WriteFailuresAreReported) {
    auto in_place_of_file = dir.path() / "dir-in-place";
    std::filesystem::create_directories(in_place_of_file / "nivro-tunnel.json");
    auto a_file = dir.path() / "plain-file";
    std::ofstream(a_file) << "x";
    auto fifo_dir = dir.path() / "fifo";
    std::filesystem::create_directories(fifo_dir);
    // Opening a FIFO for writing normally blocks until a reader appears, and none ever does here.
    // This case therefore also checks that the write returns instead of hanging.
    ASSERT_EQ(::mkfifo((fifo_dir / "nivro-tunnel.json").c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::filesystem::path folder;
    };
    // Each case fails because of a missing folder or the wrong kind of file, not because of
    // permissions, so the expectations hold for root as well.
    const std::vector<Case> cases = {
        {"missing folder", dir.path() / "no" / "such" / "folder"},
        {"folder is a file", a_file},
        {"a folder where the file should be", in_place_of_file},
        {"a FIFO where the file should be", fifo_dir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(write_tunnel_config(c.folder, json{{"outbounds", nullptr}}));
    }
    EXPECT_EQ(config_write_failed_result(),
              json({{"ok", false}, {"error", "config_write_failed"}}));
}

// Two accounts that share one program folder; the tests run as root and act as each in a
// child that has given up root.
constexpr uid_t first_user = 61001;
// Used as plain numbers for both user and group id, so no such accounts need to exist on the
// machine. The two must differ from each other and from 0.
constexpr uid_t second_user = 61002;

// Writes the configuration {"outbounds":[], "by": uid} as `uid` in a child process.
// 0: written, 1: refused, 2: the child could not become `uid`.
int write_as(uid_t uid, const std::filesystem::path& program) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. The child leaves through _exit so that it does not run the parent's exit
        // handlers or the fixture's destructors on its copy of the state.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        ::_exit(write_tunnel_config(program, json{{"outbounds", json::array()}, {"by", uid}}) ? 0
                                                                                              : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal counts as 2, so a crash is not mistaken for a refused write.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// The exact text write_as leaves behind: keys are sorted, so by precedes outbounds, as in
// {"by":61001,"outbounds":[]}.
std::string written_by(uid_t uid) {
    return R"({"by":)" + std::to_string(uid) + R"(,"outbounds":[]})";
}

// Why the two users cannot be had here, if they cannot; opens `dir` to them otherwise.
std::optional<std::string> cannot_act_as_two_users(const std::filesystem::path& dir) {
    if (::geteuid() != 0) return "needs root to act as two users";
    // Starts at the parent because dir itself is opened below with 0711, which lets others pass
    // through without listing it. The bit 0001 is search permission for others: a parent of mode
    // 0700 stops here, one of mode 01777 passes.
    for (auto p = dir.parent_path(); p != p.root_path(); p = p.parent_path()) {
        if ((test::file_mode(p) & 0001) == 0)
            return p.string() + " cannot be entered by other users";
    }
    ::chmod(dir.c_str(), 0711);
    return std::nullopt;
}

struct Owner {
    uid_t uid = 0;
    unsigned mode = 0;
    bool regular = false;
};

// Uses lstat, so a symbolic link is described itself and not its target. A path that cannot be
// examined yields uid 0 and mode 0, which cannot match the users and the 0600 expected by the
// tests.
Owner owner_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {st.st_uid, static_cast<unsigned>(st.st_mode & 07777), S_ISREG(st.st_mode)};
}

TEST_F(TunnelConfigTest, FileLeftByAnotherUserIsReplacedWhereTheFolderAllows) {
    if (auto why = cannot_act_as_two_users(dir.path())) GTEST_SKIP() << *why;

    struct Case {
        const char* name;
        unsigned folder_mode;
        uid_t folder_owner;
        bool replaced;
    };
    // The first user's file is 0600, so the second can only get past it by removing it, and that
    // is decided by the folder. With 0777 anyone may remove entries; the sticky bit in 01777
    // limits this to the owner of the file or folder and root; with 0755 only the folder's owner
    // may write.
    const std::vector<Case> cases = {
        {"folder both may write to", 0777, 0, true},
        {"shared folder with the sticky bit", 01777, 0, false},
        {"folder of the first user alone", 0755, first_user, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto program = dir.path() / c.name;
        std::filesystem::create_directory(program);
        ASSERT_EQ(::chown(program.c_str(), c.folder_owner, c.folder_owner), 0);
        // Set explicitly because the mode create_directory gives is narrowed by the umask.
        ASSERT_EQ(::chmod(program.c_str(), c.folder_mode), 0);
        auto file = program / "nivro-tunnel.json";

        ASSERT_EQ(write_as(first_user, program), 0);
        ASSERT_EQ(owner_of(file).uid, first_user);
        ASSERT_EQ(owner_of(file).mode, 0600u);

        const int second = write_as(second_user, program);
        // Keeps a failed change of user apart from a refused write, which is 1.
        ASSERT_NE(second, 2);
        if (c.replaced) {
            EXPECT_EQ(second, 0);
            EXPECT_EQ(test::read_file(file), written_by(second_user));
            EXPECT_EQ(owner_of(file).uid, second_user);
            EXPECT_EQ(owner_of(file).mode, 0600u);
            // And back: the first user can connect again too.
            EXPECT_EQ(write_as(first_user, program), 0);
            EXPECT_EQ(test::read_file(file), written_by(first_user));
            EXPECT_EQ(owner_of(file).uid, first_user);
        } else {
            // config_write_failed, and the first user's file as it was.
            EXPECT_EQ(second, 1);
            EXPECT_EQ(test::read_file(file), written_by(first_user));
            EXPECT_EQ(owner_of(file).uid, first_user);
        }
    }
}

TEST_F(TunnelConfigTest, LinkInPlaceOfTheFileIsReplacedNotFollowed) {
    if (auto why = cannot_act_as_two_users(dir.path())) GTEST_SKIP() << *why;
    auto program = dir.path() / "program";
    std::filesystem::create_directory(program);
    ASSERT_EQ(::chmod(program.c_str(), 0777), 0);
    // The first user's own private file, and a link to it where the configuration goes.
    auto secret = dir.path() / "secret";
    std::ofstream(secret) << "first user's secret";
    ASSERT_EQ(::chown(secret.c_str(), first_user, first_user), 0);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    auto file = program / "nivro-tunnel.json";
    std::filesystem::create_symlink(secret, file);

    ASSERT_EQ(write_as(second_user, program), 0);
    EXPECT_EQ(test::read_file(secret), "first user's secret");
    EXPECT_EQ(owner_of(secret).uid, first_user);
    EXPECT_EQ(owner_of(secret).mode, 0600u);
    Owner replaced = owner_of(file);
    // The entry must now be a regular file. Reading it alone would not show this, since read_file
    // follows links.
    EXPECT_TRUE(replaced.regular);
    EXPECT_EQ(replaced.uid, second_user);
    EXPECT_EQ(replaced.mode, 0600u);
    EXPECT_EQ(test::read_file(file), written_by(second_user));
}

TEST_F(TunnelConfigTest, RelativeProgramFolderGivesAFullPath) {
    auto program = dir.path() / "rel";
    std::filesystem::create_directories(program);
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto path = write_tunnel_config(".", json{{"outbounds", nullptr}});
    auto nested = write_tunnel_config("rel", json{{"outbounds", nullptr}});
    // The working directory is shared by the whole process, so it is put back before any assertion
    // can leave the test early.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(path);
    ASSERT_TRUE(nested);
    // Compared with the canonical folder because the temporary directory may itself be reached
    // through a link. Paths compare element by element, so a leftover "." in the result would fail
    // too.
    EXPECT_EQ(*path, std::filesystem::canonical(dir.path()) / "nivro-tunnel.json");
    EXPECT_EQ(*nested, std::filesystem::canonical(dir.path()) / "rel" / "nivro-tunnel.json");
    EXPECT_TRUE(std::filesystem::exists(program / "nivro-tunnel.json"));
}

}  // namespace
}  // namespace nivro
