// NIVRO.exe's Windows resources: version block, icon images, manifest, subsystem.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/text_win32.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

fs::path program() { return helper(L"NIVRO.exe"); }

TEST(Resources, VersionBlock) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(program().c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(program().c_str(), 0, size, block.data()));

    // VerQueryValueW hands out pointers into the block, not copies, so the block must outlive this
    // pointer and the string values below.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // MAKELONG takes the low word first: MAKELONG(1, 0) is major 0 in the high word and minor 1 in
    // the low word.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(1, 0));  // 0.1
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);              // .0.0
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(1, 0));
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    const std::pair<const wchar_t*, const wchar_t*> strings[] = {
        {L"ProductName", L"NIVRO"}, {L"FileDescription", L"NIVRO"}, {L"CompanyName", L"nivro"},
        {L"FileVersion", L"0.1.0"}, {L"ProductVersion", L"0.1.0"},
    };
    for (const auto& [name, expected] : strings) {
        SCOPED_TRACE(platform::narrow(name));
        wchar_t* value = nullptr;
        // The strings are filed under language and code page in hex: 0409 is US English, 04B0 is
        // Unicode. A resource built for another language would not be found here.
        std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length));
        EXPECT_EQ(std::wstring(value), expected);
    }
}

// Lets a unique_ptr own the module, so it is released even when an assertion leaves the test
// early.
struct ModuleFreer {
    void operator()(HMODULE m) const { FreeLibrary(m); }
};

// Returns a copy that stays valid after the module is freed, or an empty string if the resource is
// missing. FindResourceW takes the name before the type, the reverse of this function's order.
std::string resource_bytes(HMODULE module, const wchar_t* type, const wchar_t* name) {
    HRSRC found = FindResourceW(module, name, type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module, found);
    const char* data = static_cast<const char*>(LockResource(loaded));
    return data ? std::string(data, SizeofResource(module, found)) : std::string();
}

TEST(Resources, IconWithEverySizeAndTheManifest) {
    // Loaded as data only: the program's code doesn't run and its dependencies aren't loaded, but
    // its resources can be read.
    std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFreer> module(
        LoadLibraryExW(program().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    ASSERT_TRUE(module);

    // The icon group: a 6-byte header, then 14 bytes per image, width first (0 = 256).
    std::string group = resource_bytes(module.get(), RT_GROUP_ICON, MAKEINTRESOURCEW(1));
    ASSERT_GE(group.size(), 6u);
    // The count is stored low byte first in bytes 4 and 5. For the seven widths expected below it
    // is 7, and the group must be 6 + 14 * 7 = 104 bytes long.
    size_t count = static_cast<unsigned char>(group[4]) | (static_cast<unsigned char>(group[5]) << 8);
    ASSERT_EQ(group.size(), 6 + 14 * count);
    std::vector<int> widths;
    for (size_t i = 0; i < count; ++i) {
        // Without the unsigned cast the width 128 would come out as -128 where char is signed.
        int w = static_cast<unsigned char>(group[6 + 14 * i]);
        widths.push_back(w == 0 ? 256 : w);
    }
    EXPECT_EQ(widths, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));

    std::string manifest = resource_bytes(module.get(), RT_MANIFEST, MAKEINTRESOURCEW(1));
    // This is a plain text search, so the order of the attributes and the single space between
    // them matter.
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
    EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos);
}

TEST(Resources, GraphicalSubsystem) {
    std::ifstream file(program(), std::ios::binary);
    IMAGE_DOS_HEADER dos{};
    file.read(reinterpret_cast<char*>(&dos), sizeof(dos));
    // The header starts zeroed, so a file that is missing or too short fails here, before its
    // offset is used for the seek.
    ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
    IMAGE_NT_HEADERS64 nt{};
    file.seekg(dos.e_lfanew);
    file.read(reinterpret_cast<char*>(&nt), sizeof(nt));
    ASSERT_EQ(nt.Signature, static_cast<DWORD>(IMAGE_NT_SIGNATURE));
    // With this subsystem Windows opens no console window when the program starts.
    EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

}  // namespace
}  // namespace nivro::wintest
