// NIVRO.exe when it cannot have its page: Wine has no WebView2 runtime, so the real
// loader beside the program finds none. The program says what is missing and ends with
// 101, leaving nothing on screen; a loader DLL anywhere but the program folder is never
// loaded.
#include <gtest/gtest.h>

#include "support/wintest.h"

namespace nivro::wintest {
namespace {

using namespace std::chrono_literals;

class PageStartup : public ::testing::Test {
  protected:
    void SetUp() override {
        NIVRO_REQUIRE_DISPLAY();
        env.set(L"APPDATA", data.path().wstring());
        env.set(L"LOCALAPPDATA", data.path().wstring());
        env.set(L"NIVRO_TEST_INSTANCE_ID", L"pagestart" + std::to_wstring(GetCurrentProcessId()));
        env.set(L"NIVRO_TEST_PROGRAM_DIR", data.path().wstring());
        env.set(L"NIVRO_TEST_NO_MESSAGE_BOX", L"1");
        ASSERT_TRUE(CopyFileW(helper(L"NIVRO.exe").c_str(), program().c_str(), FALSE));
    }
    fs::path program() const { return app.path() / L"NIVRO.exe"; }

    TempFolder app;
    TempFolder data;
    TempFolder elsewhere;
    ScopedEnv env;
};

TEST_F(PageStartup, NoRuntimeEndsWith101AndSaysWhatIsMissing) {
    ASSERT_TRUE(CopyFileW(helper(L"sdk-WebView2Loader.dll").c_str(),
                          (app.path() / L"WebView2Loader.dll").c_str(), FALSE));
    const auto run = run_captured(program(), {}, 30s);
    ASSERT_FALSE(run.timed_out) << run.out;
    EXPECT_EQ(run.exit_code, 101u);
    EXPECT_NE(run.out.find("error while running NIVRO: the Microsoft Edge WebView2 runtime is not "
                           "installed (code 0x"),
              std::string::npos)
        << run.out;
}

TEST_F(PageStartup, MissingLoaderEndsWith101WithItsOwnText) {
    const auto run = run_captured(program(), {}, 30s);
    ASSERT_FALSE(run.timed_out) << run.out;
    EXPECT_EQ(run.exit_code, 101u);
    EXPECT_NE(run.out.find("error while running NIVRO: WebView2Loader.dll cannot be loaded from "
                           "the program folder"),
              std::string::npos)
        << run.out;
}

TEST_F(PageStartup, ALoaderInTheCurrentFolderIsNeverLoaded) {
    const fs::path mark = elsewhere.path() / L"loaded";
    env.set(L"NIVRO_TEST_DECOY_MARK", mark.wstring());
    const fs::path decoy = elsewhere.path() / L"WebView2Loader.dll";
    ASSERT_TRUE(CopyFileW(helper(L"decoy-WebView2Loader.dll").c_str(), decoy.c_str(), FALSE));

    const auto run = run_captured(program(), {}, 30s, 0, elsewhere.path());
    ASSERT_FALSE(run.timed_out) << run.out;
    EXPECT_EQ(run.exit_code, 101u);
    EXPECT_NE(run.out.find("WebView2Loader.dll cannot be loaded from the program folder"),
              std::string::npos)
        << run.out;
    EXPECT_FALSE(fs::exists(mark)) << "the decoy in the current folder was loaded";

    // The decoy does leave its mark when it is loaded.
    HMODULE loaded = LoadLibraryW(decoy.c_str());
    ASSERT_NE(loaded, nullptr);
    FreeLibrary(loaded);
    EXPECT_TRUE(fs::exists(mark));
}

}  // namespace
}  // namespace nivro::wintest
