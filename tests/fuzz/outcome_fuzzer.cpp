// The outcome mapping and the configuration handling with any transport answer: any
// status, complete or not, any body bytes. Layout of an input: one flag byte (bit 0: a status arrived, bit 1: the body
// arrived whole), four bytes of status (little-endian, signed), then the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/service_request.h"
#include "config_rules.h"
#include "fuzz_check.h"

namespace {

using nlohmann::json;

int depth_of(const json& value) {
    // Iterative on purpose: the value may be as deep as the parser allowed.
    int deepest = 0;
    std::vector<std::pair<const json*, int>> todo{{&value, 0}};
    while (!todo.empty()) {
        auto [v, d] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, d + 1);
        for (const json& child : *v) todo.emplace_back(&child, d + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    nivro::platform::HttpResponse response;
    response.got_status = (data[0] & 1) != 0;
    response.body_complete = (data[0] & 2) != 0;
    std::uint32_t raw_status = 0;
    std::memcpy(&raw_status, data + 1, sizeof raw_status);
    response.status = static_cast<std::int32_t>(raw_status);
    response.body.assign(reinterpret_cast<const char*>(data + 5), size - 5);

    const json out = nivro::outcome_of(response);

    // Exactly one of the four outcomes, worked out independently.
    const bool success = response.status >= 200 && response.status <= 299;
    if (!response.got_status) {
        FUZZ_CHECK(out == json({{"ok", false}, {"offline", true}}));
    } else if (!success) {
        FUZZ_CHECK(out.size() == 2 && out.at("ok") == false);
        FUZZ_CHECK(out.at("status").is_number_integer() && out.at("status") == response.status);
    } else if (response.body_complete && json::accept(response.body) &&
               response.body.find('\0') == std::string::npos) {
        // (The parser alone takes a NUL byte for the end of the text: "[1]\0x" is no JSON.)
        const json whole = json::parse(response.body);
        if (depth_of(whole) <= nivro::max_json_depth) {
            FUZZ_CHECK(out == whole);
        } else {
            FUZZ_CHECK(out == json({{"ok", true}}));
        }
    } else {
        FUZZ_CHECK(out == json({{"ok", true}}));
    }

    // What the bridge and the configuration file do with it: write it out, copy it.
    FUZZ_CHECK(depth_of(out) <= nivro::max_json_depth);
    const std::string text = out.dump();
    FUZZ_CHECK(json::parse(text) == out);
    // The same outcome as the answer to a configuration request.
    fuzz::check_config_handling(out);
    return 0;
}
