#pragma once

#include <functional>

namespace nivro::shell {

// Runs `task` on the GTK main loop; callable from any thread.
void post_to_main(std::function<void()> task);

}  // namespace nivro::shell
