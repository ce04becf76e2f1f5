/*
 * Turns a view failure and its code into a line for the error stream and a Russian text for the
 * user. Three codes that concern the data folder get texts naming that folder and a remedy; the
 * rest go to the shared failure functions.
 */
#include "shell/win32/webview2_failure_win32.h"

#include <windows.h>

#include "platform/text_win32.h"

namespace nivro::shell {

PageFailureText page_failure_text(WebViewFailure failure, std::uint32_t code,
                                  const std::filesystem::path& data_folder) {
    // The codes below are taken as being about the folder only at these two stages. Access denied
    // while loading the DLL, for example, gets the general text.
    const bool runtime_refused = failure == WebViewFailure::environment_failed ||
                                 failure == WebViewFailure::controller_failed;
    // HRESULT is signed, so the unsigned code is converted before it is compared.
    const auto hr = static_cast<HRESULT>(code);
    const std::string folder = platform::narrow(data_folder.wstring());
    std::string problem;
    std::string what;
    std::string how;
    if (runtime_refused && hr == E_ACCESSDENIED) {
        problem = "cannot be created: access denied";
        what = "Нет доступа к папке данных окна NIVRO, её не удаётся создать:\n" + folder;
        how = "Проверьте, что у вашей учётной записи есть право записи в эту папку и что её "
              "не блокирует антивирус, затем запустите NIVRO снова.";
    } else if (runtime_refused && hr == HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)) {
        problem = "cannot be created: a file of that name is in its place";
        what = "На месте папки данных окна NIVRO лежит файл:\n" + folder;
        how = "Удалите или переименуйте этот файл и запустите NIVRO снова.";
    } else if (runtime_refused && hr == HRESULT_FROM_WIN32(ERROR_INVALID_STATE)) {
        // ERROR_INVALID_STATE is 5023, or 0x139F, so this branch matches the code 0x8007139F.
        problem = "is in use by WebView2 processes started with other options";
        what = "Папку данных окна NIVRO занимают процессы WebView2, запущенные с другими "
               "настройками (например, прежней версией NIVRO):\n" + folder;
        how = "Подождите несколько секунд или завершите процессы msedgewebview2.exe в "
              "диспетчере задач (или перезагрузите компьютер) и запустите NIVRO снова.";
    } else {
        // Returning here means that `problem`, `what` and `how` are all filled when the folder's
        // texts are put together below.
        return {webview_failure_error(failure, code), webview_failure_message(failure, code)};
    }
    return {"the window's data folder " + folder + " " + problem + " (code " + hex_code(code) + ")",
            "NIVRO не может открыть окно.\n\n" + what + "\n" + how + "\n\nКод ошибки: " +
                hex_code(code)};
}

}  // namespace nivro::shell
