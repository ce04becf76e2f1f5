#include "tunnel_service/service_install_win32.h"

#include <windows.h>
// (after windows.h, which it needs)
#include <sddl.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <thread>
#include <type_traits>

#include "platform/process.h"
#include "platform/text_win32.h"

namespace nivro::tunnel_service {

namespace {

struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const {
        if (handle) CloseServiceHandle(handle);
    }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// SYSTEM and administrators manage it; interactive users may start it and ask how it is,
// and nothing more (no stop, no change).
constexpr const wchar_t* service_security =
    L"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLORPRC;;;IU)";

constexpr auto state_wait = std::chrono::seconds(30);

std::string failure(const std::string& what) {
    return what + ": " + platform::system_message(GetLastError()) + " (os error " +
           std::to_string(GetLastError()) + ")";
}

std::optional<SERVICE_STATUS_PROCESS> query_status(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD size = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &size))
        return std::nullopt;
    return status;
}

std::optional<DWORD> current_state(SC_HANDLE service) {
    auto status = query_status(service);
    if (!status) return std::nullopt;
    return status->dwCurrentState;
}

bool wait_for_state(SC_HANDLE service, DWORD wanted) {
    const auto end = std::chrono::steady_clock::now() + state_wait;
    for (;;) {
        auto state = current_state(service);
        if (!state) return false;
        if (*state == wanted) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Waits for a started service to run. One that stopped instead has failed: it says why at
// once rather than after the whole wait.
std::optional<std::string> wait_until_running(SC_HANDLE service) {
    const auto end = std::chrono::steady_clock::now() + state_wait;
    for (;;) {
        const auto status = query_status(service);
        if (!status) return failure("cannot query the service");
        if (status->dwCurrentState == SERVICE_RUNNING) return std::nullopt;
        if (status->dwCurrentState == SERVICE_STOPPED) {
            const DWORD code = status->dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                                   ? status->dwServiceSpecificExitCode
                                   : status->dwWin32ExitCode;
            if (code == NO_ERROR) return "the service stopped as it started";
            return "the service did not start: " + platform::system_message(code) + " (os error " +
                   std::to_string(code) + ")";
        }
        if (std::chrono::steady_clock::now() > end) return "the service did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Asks a running service to stop and waits until it has.
std::optional<std::string> stop_service(SC_HANDLE service) {
    auto state = current_state(service);
    if (!state) return failure("cannot query the service");
    if (*state == SERVICE_STOPPED) return std::nullopt;
    SERVICE_STATUS status{};
    if (*state != SERVICE_STOP_PENDING && !ControlService(service, SERVICE_CONTROL_STOP, &status) &&
        GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
        return failure("cannot stop the service");
    if (!wait_for_state(service, SERVICE_STOPPED)) return "the service did not stop";
    return std::nullopt;
}

std::optional<std::string> apply_settings(SC_HANDLE service) {
    SERVICE_DESCRIPTIONW description{
        const_cast<wchar_t*>(L"Runs NIVRO's tunnel engine for NIVRO.")};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description))
        return failure("cannot describe the service");
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    // A system without delayed starts (Wine) starts it with the others.
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed) &&
        GetLastError() != ERROR_INVALID_LEVEL)
        return failure("cannot delay the service's start");
    // Restarted after a crash: at once twice, then after a minute; the count starts anew
    // after a day without failures.
    SC_ACTION actions[] = {
        {SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure_actions{};
    failure_actions.dwResetPeriod = 24 * 60 * 60;
    failure_actions.cActions = static_cast<DWORD>(std::size(actions));
    failure_actions.lpsaActions = actions;
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure_actions))
        return failure("cannot set the service's failure actions");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(service_security, SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return failure("cannot make the service's security");
    const BOOL secured = SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    if (!secured) return failure("cannot set the service's security");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> install_service(const std::wstring& name,
                                           const std::wstring& command_line) {
    // Display names are unique too: a service under another name (a test's) shows it.
    const std::wstring display = name == service_name ? std::wstring(service_display_name)
                                                      : std::wstring(service_display_name) + L" (" + name + L")";
    ServiceHandle manager(
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) return failure("cannot open the service manager");
    const DWORD access = SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                         SERVICE_START | SERVICE_STOP | READ_CONTROL | WRITE_DAC;
    ServiceHandle service(OpenServiceW(manager.get(), name.c_str(), access));
    if (service) {
        if (!ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, command_line.c_str(), nullptr, nullptr, L"",
                                  L"LocalSystem", L"", display.c_str()))
            return failure("cannot change the service");
        // What runs is the old program: the new settings and file take effect on a new start.
        if (auto stopped = stop_service(service.get())) return stopped;
    } else {
        if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST)
            return failure("cannot open the service");
        // No account named: LocalSystem.
        service.reset(CreateServiceW(manager.get(), name.c_str(), display.c_str(), access,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                     SERVICE_ERROR_NORMAL, command_line.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr));
        if (!service) return failure("cannot create the service");
    }
    if (auto failed = apply_settings(service.get())) return failed;
    if (!StartServiceW(service.get(), 0, nullptr) &&
        GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
        return failure("cannot start the service");
    return wait_until_running(service.get());
}

std::optional<std::string> uninstall_service(const std::wstring& name,
                                             const std::filesystem::path& program_dir) {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return failure("cannot open the service manager");
    ServiceHandle service(
        OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS | SERVICE_STOP | DELETE));
    if (service) {
        if (auto stopped = stop_service(service.get())) return stopped;
        if (!DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
            return failure("cannot delete the service");
    } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
        return failure("cannot open the service");
    }
    // An engine the service left behind (it crashed, or was ended from outside) goes too.
    platform::kill_by_executable(program_dir / engine_file_name);
    return std::nullopt;
}

}  // namespace nivro::tunnel_service
