#pragma once

// The fixture of the tests that run NIVRO.exe against the stand-in WebView2 runtime
// (webview2-standin/): the real program under Wine, the browser's side played from a
// script, and the record of every call the host made.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/handle_win32.h"
#include "shell/win32/main_window_win32.h"
#include "shell/win32/tray_icon_win32.h"
#include "support/wintest.h"

namespace nivro::wintest {

// Runs the stand-in's NIVRO.exe with a fresh data folder, instance and record.
class WebView2Host : public ::testing::Test {
  protected:
    using json = nlohmann::json;

    void SetUp() override {
        NIVRO_REQUIRE_DISPLAY();
        static int runs = 0;
        const std::wstring unique =
            std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(runs++);
        env.set(L"APPDATA", roaming().wstring());
        env.set(L"LOCALAPPDATA", local().wstring());
        env.set(L"NIVRO_TEST_INSTANCE_ID", L"standin" + unique);
        env.set(L"NIVRO_TEST_PROGRAM_DIR", data.path().wstring());
        engine_image = L"nivro-engine-standin-" + unique + L".exe";
        env.set(L"NIVRO_TEST_ENGINE_IMAGE", engine_image);
        env.set(L"NIVRO_TEST_NO_MESSAGE_BOX", L"1");
        env.set(L"NIVRO_TEST_OPENED_URLS", opened().wstring());
        env.set(L"NIVRO_WEBVIEW2_STANDIN_SCRIPT", (data.path() / L"script.json").wstring());
        env.set(L"NIVRO_WEBVIEW2_STANDIN_RECORD", record_path().wstring());
        event_prefix = L"nivro-standin-" + unique + L"-";
        fs::create_directories(roaming());
        fs::create_directories(local());
    }

    void TearDown() override {
        if (process) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), INFINITE);
        }
    }

    fs::path roaming() const { return data.path() / L"roaming"; }
    fs::path local() const { return data.path() / L"local"; }
    fs::path opened() const { return data.path() / L"opened.txt"; }
    fs::path record_path() const { return data.path() / L"record.jsonl"; }
    static fs::path program() {
        return helper(L"webview2-standin") / L"standin-app" / L"NIVRO.exe";
    }

    void write_script(const json& script) {
        std::ofstream(data.path() / L"script.json", std::ios::binary) << script.dump();
        std::error_code ec;
        fs::remove(record_path(), ec);
    }

    // Starts the program; `pid` and `process` name it.
    void start(const json& script) {
        write_script(script);
        std::wstring line = L"\"" + program().wstring() + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(CreateProcessW(program().c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                                   nullptr, nullptr, &si, &pi));
        process = platform::own_handle(pi.hProcess);
        platform::own_handle(pi.hThread);
        pid = pi.dwProcessId;
    }

    std::vector<json> record() const {
        std::vector<json> lines;
        std::istringstream in(read_file(record_path()));
        for (std::string line; std::getline(in, line);) {
            json value = json::parse(line, nullptr, false);
            if (!value.is_discarded()) lines.push_back(std::move(value));
        }
        return lines;
    }

    std::vector<json> events(const std::string& ev) const {
        std::vector<json> out;
        for (auto& line : record()) {
            if (line["ev"] == ev) out.push_back(line);
        }
        return out;
    }

    // The first line of the record from line `from` on that satisfies `match`, waiting
    // for it.
    template <typename Match>
    std::optional<json> wait_line(Match match, size_t from = 0,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::optional<json> found;
        eventually(
            [&] {
                const auto lines = record();
                for (size_t i = from; i < lines.size(); ++i) {
                    const json& line = lines[i];
                    if (match(line)) {
                        found = line;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    std::optional<json> wait_event(const std::string& ev) {
        return wait_line([&](const json& l) { return l["ev"] == ev; });
    }

    // The answer posted back to the page for call `id`.
    std::optional<json> wait_answer(int id) {
        auto line = wait_line([&](const json& l) {
            if (l["ev"] != "post_message") return false;
            const json answer = json::parse(l.value("json", ""), nullptr, false);
            return answer.is_object() && answer.value("id", -1) == id;
        });
        if (!line) return std::nullopt;
        return json::parse((*line)["json"].get<std::string>());
    }

    HWND main_window() {
        HWND found = nullptr;
        eventually([&] { return (found = window_of(pid, shell::main_window_class)) != nullptr; });
        return found;
    }

    // A named event the script's "wait" steps block on; signalled to let the player go on.
    std::string pause_point(const std::string& name) {
        const std::wstring full = event_prefix + platform::widen(name);
        pauses.push_back(platform::own_handle(CreateEventW(nullptr, FALSE, FALSE, full.c_str())));
        return platform::narrow(full);
    }
    void go_on(size_t pause) { SetEvent(pauses.at(pause).get()); }

    // The final value of each setting the host changed.
    std::map<std::string, bool> settings() const {
        std::map<std::string, bool> out;
        for (auto& line : events("setting")) {
            if (line["value"].is_boolean()) out[line["name"]] = line["value"];
        }
        return out;
    }

    // Nothing the runtime would have refused or the host should never do.
    void expect_clean_record() const {
        for (const char* ev :
             {"wrong_thread", "not_implemented", "foreign_response", "deferral_dropped",
              "host_object", "dev_tools_opened", "unknown_step", "script_unreadable"}) {
            for (auto& line : events(ev)) ADD_FAILURE() << "the record holds " << line.dump();
        }
    }

    // The events of that name the host posted to the page, {"event": ..., "data": ...},
    // with their places in the record.
    std::vector<std::pair<size_t, json>> page_events(const std::string& name) const {
        std::vector<std::pair<size_t, json>> out;
        const auto lines = record();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i]["ev"] != "post_message") continue;
            json message = json::parse(lines[i].value("json", ""), nullptr, false);
            if (message.is_object() && message.value("event", "") == name) out.emplace_back(i, message);
        }
        return out;
    }
    size_t answer_line(int id) const {
        const auto lines = record();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i]["ev"] != "post_message") continue;
            json message = json::parse(lines[i].value("json", ""), nullptr, false);
            if (message.is_object() && message.value("id", -1) == id) return i;
        }
        return lines.size();
    }

    // The data of the page's events of that name, in order.
    std::vector<json> told(const std::string& name) const {
        std::vector<json> out;
        for (auto& [line, message] : page_events(name)) out.push_back(message["data"]);
        return out;
    }

    // The tray's "quit": the program ends with 0.
    void quit_from_the_tray() {
        HWND tray = nullptr;
        ASSERT_TRUE(eventually(
            [&] { return (tray = window_of(pid, shell::tray_window_class)) != nullptr; }));
        PostMessageW(tray, WM_COMMAND, shell::tray_quit_command, 0);
        ASSERT_EQ(WaitForSingleObject(process.get(), 20000), WAIT_OBJECT_0);
        DWORD code = 99;
        GetExitCodeProcess(process.get(), &code);
        EXPECT_EQ(code, 0u);
        process.reset();
    }

    TempFolder data;
    ScopedEnv env;
    std::wstring engine_image;
    platform::UniqueHandle process;
    DWORD pid = 0;
    std::wstring event_prefix;
    std::vector<platform::UniqueHandle> pauses;
};

}  // namespace nivro::wintest
