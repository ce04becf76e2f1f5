// nivro-invoke [--service URL] [--ca FILE] [--program-dir DIR] [--engine NAME]
//              [--pkexec PATH] [--data-dir DIR] [--timeout-ms N] COMMAND [ARGS_JSON]
// Prints the command's JSON result on one line (exit 0), or the rejection on stderr (exit 2).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/core_commands.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/text_win32.h"
#endif

namespace {

// Returns the exit status so that main can write "return usage()". It is the same 64 as for
// malformed ARGS_JSON, apart from the 2 of a rejected command.
int usage() {
    std::cerr << "usage: nivro-invoke [--service URL] [--ca FILE] [--program-dir DIR] "
                 "[--engine NAME] [--pkexec PATH] [--data-dir DIR] [--timeout-ms N] COMMAND [ARGS_JSON]\n"
                 "commands, with their arguments:\n"
                 "  get_routes\n"
                 "  connect              {\"route\": \"SE\", \"system\": false, \"procs\": [\"cs2.exe\"], \"killswitch\": false}\n"
                 "  disconnect\n"
                 "  set_autostart        {\"on\": true}\n"
                 "  set_start_minimized  {\"on\": true}\n"
                 "  get_running          {\"procs\": [\"cs2.exe\", \"League of Legends.exe\"]}\n"
                 "  grant_engine_rights\n"
                 "  get_state\n"
                 "  set_killswitch       {\"on\": true}\n";
    return 64;
}

// The arguments as UTF-8. On Windows argv is in the ANSI code page, which loses every
// character outside it (a Cyrillic process name, a folder name), so the wide command line
// is read instead.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    std::vector<std::string> out;
    int count = 0;
    // The program's name comes first here too, so main can start at 1 on either system. If the
    // split fails the list stays empty, and main ends in usage() for want of a command.
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) out.push_back(nivro::platform::narrow(wide[i]));
        // The array and its strings are one block, released by a single LocalFree after they have
        // been copied.
        LocalFree(wide);
    }
    return out;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

// A path given as UTF-8 text, whatever the system's narrow encoding.
std::filesystem::path utf8_path(std::string_view text) {
    // A path built from char8_t text is read as UTF-8 by definition, while one built from plain
    // char would go through the code page on Windows.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

int main(int argc_in, char** argv_in) {
    const std::vector<std::string> argv = utf8_arguments(argc_in, argv_in);
    const int argc = static_cast<int>(argv.size());
    nivro::CoreConfig config = nivro::default_core_config();
    std::string command;
    // Commands without arguments can leave ARGS_JSON out; they are then given an empty object.
    std::string args_text = "{}";
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Taking a value moves i on, so the loop does not see it again: in "--ca f.pem get_state"
        // the option at 1 takes 2, and the loop goes on at 3. With nothing left it gives null.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i].c_str() : nullptr; };
        // Options may stand before or after the command. A lone "--" is too short to be one and
        // counts as positional.
        if (arg.size() > 2 && arg.substr(0, 2) == "--") {
            const char* v = value();
            if (!v) return usage();
            if (arg == "--service") {
                config.service.base_url = v;
            } else if (arg == "--ca") {
                config.service.extra_ca = utf8_path(v);
            } else if (arg == "--program-dir") {
                config.program_dir = utf8_path(v);
            } else if (arg == "--engine") {
                config.engine_image = v;
            } else if (arg == "--pkexec") {
                config.pkexec = utf8_path(v);
            } else if (arg == "--data-dir") {
                config.data_base = utf8_path(v);
            } else if (arg == "--timeout-ms") {
                char* end = nullptr;
                long long ms = std::strtoll(v, &end, 10);
                // The whole text must be a number: "500ms" stops at the m and is refused. Empty
                // text passes the first test but gives 0, which the second refuses, as it does
                // negative values.
                if (*end != '\0' || ms <= 0) return usage();
                config.service.timeout = std::chrono::milliseconds(ms);
            } else {
                return usage();
            }
        } else if (positional == 0) {
            command = arg;
            ++positional;
        } else if (positional == 1) {
            args_text = arg;
            ++positional;
        } else {
            return usage();
        }
    }
    // Catches both a missing command and one given as empty text.
    if (command.empty()) return usage();

    auto args = nivro::parse_json(args_text);
    // Checked before any state is made, so malformed arguments start nothing.
    if (!args) {
        std::cerr << "nivro-invoke: ARGS_JSON is not valid JSON\n";
        return 64;
    }

    // Declared before the command bodies made with it, so it is destroyed after them.
    nivro::AppState state;
    nivro::CommandBodies bodies = nivro::make_command_bodies(config, state);
    nivro::CallOutcome outcome = nivro::dispatch(bodies, command, *args);
    if (auto* rejection = std::get_if<nivro::Rejection>(&outcome)) {
        // A rejection leaves the standard output empty, so a caller reading it never takes an
        // error for a result.
        std::cerr << rejection->text << '\n';
        return 2;
    }
    // An indent of -1 keeps the JSON on one line. The replace handler puts a substitute character
    // for invalid UTF-8, where the default would throw and lose the result.
    std::cout << std::get<nlohmann::json>(outcome).dump(-1, ' ', false,
                                                         nlohmann::json::error_handler_t::replace)
              << '\n';
    return 0;
}
