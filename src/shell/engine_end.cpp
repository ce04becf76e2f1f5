#include "shell/engine_end.h"

#include <nlohmann/json.hpp>

#include "core/supervisor.h"

namespace nivro::shell {

void report_engine_ends(AppState& state, CommandWorker& worker,
                        const std::filesystem::path& program_dir, const std::string& engine_image,
                        std::function<void(std::function<void()>)> post_to_window,
                        std::function<void(const std::string& data_json)> on_ended) {
    state.engine_ended = [&state, &worker, program_dir, engine_image,
                          post = std::move(post_to_window),
                          told = std::move(on_ended)](std::uint64_t generation) {
        // Refused once the quit has begun: that end is the quit's own.
        worker.submit([&state, program_dir, engine_image, post, told, generation] {
            auto reason = take_ended_tunnel(state, generation);
            if (!reason) return;
            stop_tunnel(state, program_dir, engine_image);
            post([told, data = nlohmann::json{{"reason", *reason}}.dump()] { told(data); });
        });
    };
}

}  // namespace nivro::shell
