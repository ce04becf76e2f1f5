# Cross-build for 64-bit Windows with mingw-w64. The posix thread model is the one
# whose runtime has std::thread; the runtime is linked statically so the programs
# run without any mingw DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)

# Header-only host packages (nlohmann_json) are found under /usr as well.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix} /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows 10 APIs; UNICODE so every Win32 call is the wide one.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

find_program(NIVRO_WINE NAMES wine wine64)
if(NIVRO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NIVRO_WINE})
endif()

set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw CACHE PATH "nlohmann_json for the cross-build")
