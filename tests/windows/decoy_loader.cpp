// A WebView2Loader.dll where it must never be loaded from: loading it leaves a mark.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t mark[MAX_PATH];
        DWORD n = GetEnvironmentVariableW(L"NIVRO_TEST_DECOY_MARK", mark, MAX_PATH);
        if (n > 0 && n < MAX_PATH) {
            HANDLE file = CreateFileW(mark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        }
    }
    return TRUE;
}
