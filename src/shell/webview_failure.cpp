/*
 * Turns a web view start-up failure and its code into text: a short English line for the error
 * stream and a longer Russian one for the user. Both end with the same hexadecimal code, so the
 * two can be matched. A new WebViewFailure value needs a case in both switches, or its explanation
 * stays empty.
 */
#include "shell/webview_failure.h"

#include <cstdio>

namespace nivro::shell {

// Pads to eight digits, so 2 becomes "0x00000002"; with the terminator that is 11 of the 16 bytes.
std::string hex_code(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

std::optional<int> runtime_major_version(std::string_view version) {
    int major = 0;
    std::size_t i = 0;
    // At most six digits are read, which keeps `major` far from overflow.
    for (; i < version.size() && version[i] >= '0' && version[i] <= '9' && i < 6; ++i) {
        major = major * 10 + (version[i] - '0');
    }
    // The number must end the text or be followed by a dot or a space: "120.0.2210.91" gives 120
    // and "110" gives 110, but "110-x" gives nothing. A seven-digit number also gives nothing,
    // because its last digit is left standing where a separator is needed.
    if (i == 0 || (i < version.size() && version[i] != '.' && version[i] != ' '))
        return std::nullopt;
    return major;
}

std::string webview_failure_error(WebViewFailure failure, std::uint32_t code) {
    std::string text;
    switch (failure) {
        case WebViewFailure::loader_missing:
            text = "WebView2Loader.dll cannot be loaded from the program folder";
            break;
        case WebViewFailure::loader_unusable:
            text = "WebView2Loader.dll lacks the functions the window needs";
            break;
        case WebViewFailure::runtime_missing:
            text = "the Microsoft Edge WebView2 runtime is not installed";
            break;
        case WebViewFailure::runtime_too_old:
            text = "the Microsoft Edge WebView2 runtime is older than version " +
                   std::to_string(minimum_runtime_major);
            break;
        case WebViewFailure::environment_failed:
            text = "the Microsoft Edge WebView2 runtime could not be started";
            break;
        case WebViewFailure::controller_failed:
            text = "the Microsoft Edge WebView2 runtime gave no web view";
            break;
    }
    return text + " (code " + hex_code(code) + ")";
}

std::string webview_failure_message(WebViewFailure failure, std::uint32_t code) {
    std::string what;
    std::string how;
    const std::string runtime = "Microsoft Edge WebView2 Runtime";
    const std::string download = std::string(webview_runtime_download);
    switch (failure) {
        case WebViewFailure::loader_missing:
        case WebViewFailure::loader_unusable:
            // Both loader failures share one remedy, since a missing and a damaged DLL are each
            // cured by restoring the program folder.
            what = "Не найден или повреждён файл WebView2Loader.dll в папке программы.";
            how = "Переустановите NIVRO или распакуйте архив программы заново целиком.";
            break;
        case WebViewFailure::runtime_missing:
            what = "Для окна NIVRO нужен компонент " + runtime + ", а он не установлен.";
            how = "Установите его (вариант Evergreen) со страницы:\n" + download;
            break;
        case WebViewFailure::runtime_too_old:
            // The version comes from minimum_runtime_major, so the text follows the constant and
            // now asks for 110 or newer.
            what = "Установленный " + runtime + " устарел: нужна версия " +
                   std::to_string(minimum_runtime_major) + " или новее.";
            how = "Обновите его (вариант Evergreen) со страницы:\n" + download;
            break;
        case WebViewFailure::environment_failed:
        case WebViewFailure::controller_failed:
            // The user sees one text for both late failures; only webview_failure_error tells them
            // apart in words.
            what = "Не удалось запустить " + runtime + ".";
            how = "Перезапустите NIVRO. Если не поможет, переустановите " + runtime +
                  " со страницы:\n" + download;
            break;
    }
    return "NIVRO не может открыть окно.\n\n" + what + "\n" + how +
           "\n\nКод ошибки: " + hex_code(code);
}

}  // namespace nivro::shell
