# Cross build for Windows x86-64 with Debian's MinGW-w64 (the posix thread model, so that
# std::thread and std::mutex work). Executables run under Wine through cmake/wine-run.
#
#   cmake --preset windows    (or -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_kiv_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_kiv_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kiv_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_kiv_triple}-windres)

# Only the MinGW sysroot is searched for target libraries and headers: the host's
# /usr/include must never reach the target compiler (the header-only dependencies come in
# through KIV_HEADER_ROOT, which cmake/Dependencies.cmake adds to the root path).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${_kiv_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes and winpthread linked in, so that an .exe needs no DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest (and gtest_discover_tests) run every target executable through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run")
