/*
 * Installs the callback that carries an engine's end to the window: a job on the worker's default
 * tunnel lane does the clean-up, then a posted task passes on the result. The callback refers to
 * state and worker, which must outlive it, and owns copies of everything else.
 */
#include "shell/engine_end.h"

#include <nlohmann/json.hpp>

#include "core/kill_switch.h"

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
            auto data = after_tunnel_end(state, generation, program_dir, engine_image);
            // Without data there is nothing to tell, and the window is not troubled.
            if (!data) return;
            post([told, text = data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)] {
                told(text);
            });
        });
    };
}

}  // namespace nivro::shell
