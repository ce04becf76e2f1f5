// NIVRO: one instance per user, a frameless window showing the packaged page, a tray
// icon, and the command bodies behind the page's bridge. Arguments are ignored.
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "build_config.h"
#include "core/app_state.h"
#include "core/core_commands.h"
#include "platform/single_instance.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/shell.h"

namespace {

constexpr int startup_failure = 101;

// A later start may come while this one is still setting up (a slow session bus can hold
// the tray for seconds): it is taken at once and its "show" kept until the shell exists.
class EarlyHandovers {
public:
    void arrived() {
        std::lock_guard lock(mutex_);
        if (shell_) {
            show(shell_);
        } else {
            wanted_ = true;
        }
    }
    void shell_ready(nivro::shell::Shell& shell) {
        std::lock_guard lock(mutex_);
        shell_ = &shell;
        if (wanted_) show(shell_);
    }

private:
    static void show(nivro::shell::Shell* shell) {
        nivro::shell::post_to_main([shell] { shell->show_main_window(); });
    }
    std::mutex mutex_;
    nivro::shell::Shell* shell_ = nullptr;
    bool wanted_ = false;
};

int fail(const std::string& text) {
    std::cerr << "error while running " << nivro::build::product_name << ": " << text << '\n';
    return startup_failure;
}

std::string current_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

#ifdef NIVRO_TEST_AUTOMATION
// Test builds only: loopback services, stand-in engines, and WebDriver.
void apply_test_overrides(nivro::shell::ShellSetup& setup, int argc, char** argv) {
    if (const char* v = std::getenv("NIVRO_TEST_SERVICE_URL"); v && *v) setup.config.service.base_url = v;
    if (const char* v = std::getenv("NIVRO_TEST_SERVICE_CA"); v && *v) setup.config.service.extra_ca = v;
    if (const char* v = std::getenv("NIVRO_TEST_PROGRAM_DIR"); v && *v) setup.config.program_dir = v;
    if (const char* v = std::getenv("NIVRO_TEST_ENGINE_IMAGE"); v && *v) setup.config.engine_image = v;
    if (const char* v = std::getenv("NIVRO_TEST_PKEXEC"); v && *v) setup.config.pkexec = v;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") setup.automation = true;
    }
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // The page is drawn without GL, so GDK's probe of GL visuals when it opens the display only
    // costs start-up time (it loads and starts the GL driver). Set while this is the only
    // thread; a value the user set stays.
    setenv("GDK_GL", "disable", 0);

    // 1. The single-instance guard, before anything is shown.
    nivro::platform::Handover mine;
    for (int i = 0; i < argc; ++i) mine.args.emplace_back(argv[i]);
    mine.cwd = current_folder();
    std::string instance_name = nivro::build::app_id;
#ifdef NIVRO_TEST_AUTOMATION
    // Parallel test runs on one machine each get their own instance.
    if (const char* v = std::getenv("NIVRO_TEST_INSTANCE_ID"); v && *v) instance_name += std::string(".") + v;
#endif
    auto guard = nivro::platform::InstanceGuard::claim(instance_name, mine);
    if (guard.role() == nivro::platform::InstanceGuard::Role::handed_over) return 0;
    if (guard.role() == nivro::platform::InstanceGuard::Role::failed) {
        return fail("cannot reach or become the running instance");
    }
    static EarlyHandovers handovers;  // outlives the guard's listener
    guard.listen([](nivro::platform::Handover) { handovers.arrived(); });

    g_set_prgname(nivro::build::app_id);
    g_set_application_name(nivro::build::product_name);
    int gtk_argc = 1;
    char** gtk_argv = argv;
    if (!gtk_init_check(&gtk_argc, &gtk_argv)) return fail("cannot open the display");

    // 2-4. The launch-at-login facility, AppState, the hooks and the dispatcher go into the shell.
    nivro::shell::ShellSetup setup;
    setup.config = nivro::default_core_config();
    setup.page_data_dir = std::filesystem::path(g_get_user_data_dir()) / nivro::build::app_id;
    setup.page_cache_dir = std::filesystem::path(g_get_user_cache_dir()) / nivro::build::app_id;
#ifdef NIVRO_TEST_AUTOMATION
    apply_test_overrides(setup, argc, argv);
#endif
    static nivro::AppState state;  // lives until the process ends
    auto built = nivro::shell::Shell::build(std::move(setup), state);
    if (auto* failure = std::get_if<std::string>(&built)) return fail(*failure);
    auto& shell = *std::get<std::unique_ptr<nivro::shell::Shell>>(built);

    // 5. The setup hook; a start that came meanwhile, or comes later, shows the window.
    if (auto failure = shell.setup_hook(); !failure.empty()) return fail(failure);
    handovers.shell_ready(shell);
    return shell.run();
}
