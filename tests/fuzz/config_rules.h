#pragma once

// What connect does with the configuration request's outcome, checked against the rules
// worked out here: an object with "outbounds" is accepted and written back whole as
// compact JSON readable by its owner alone; anything else gives the "config_failed"
// result, its members copied whole or defaulted.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/tunnel_config.h"
#include "fuzz_check.h"

namespace fuzz {

// A private folder for the written files, removed when the process ends.
inline const std::filesystem::path& scratch_folder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "nivro-fuzz-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_folder(), ec);
        });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

inline void check_config_handling(const nlohmann::json& answer) {
    using nlohmann::json;
    const bool has_outbounds = answer.is_object() && answer.find("outbounds") != answer.end();
    FUZZ_CHECK(nivro::config_accepted(answer) == has_outbounds);

    if (!has_outbounds) {
        auto member = [&](const char* name, const json& fallback) {
            if (answer.is_object() && answer.find(name) != answer.end()) return answer.at(name);
            return fallback;
        };
        const json result = nivro::config_failed_result(answer);
        FUZZ_CHECK(result.is_object() && result.size() == 4);
        FUZZ_CHECK(result.at("ok") == false);
        FUZZ_CHECK(result.at("offline") == member("offline", false));
        FUZZ_CHECK(result.at("status") == member("status", nullptr));
        FUZZ_CHECK(result.at("error") == member("error", "config_failed"));
        (void)result.dump();
        return;
    }

    auto path = nivro::write_tunnel_config(scratch_folder(), answer);
    FUZZ_CHECK(path.has_value());
    FUZZ_CHECK(*path == scratch_folder() / "nivro-tunnel.json");
    std::ifstream in(*path, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    FUZZ_CHECK(written == answer.dump());
    FUZZ_CHECK(json::parse(written) == answer);
    struct stat st {};
    FUZZ_CHECK(::stat(path->c_str(), &st) == 0 && (st.st_mode & 07777) == 0600);
}

}  // namespace fuzz
