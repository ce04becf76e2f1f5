/*
 * Maps the page's operation names onto the window's controls by exact, case-sensitive match; true
 * means the name was known, not that the operation had an effect.
 */
#include "shell/page_view.h"

namespace nivro::shell {

bool window_operation(WindowControls& window, std::string_view op) {
    if (op == "minimize") {
        window.minimize();
    } else if (op == "close") {
        window.request_close();
    } else if (op == "hide") {
        window.hide();
    } else if (op == "show") {
        window.show();
    } else if (op == "focus") {
        window.focus();
    } else if (op == "restore") {
        window.restore();
    } else if (op == "start_drag") {
        window.start_move_drag();
    } else {
        return false;
    }
    return true;
}

}  // namespace nivro::shell
