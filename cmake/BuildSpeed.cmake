# What makes a build faster without changing what it builds: ccache for sources compiled
# before with the same flags (another clone, a clean build), and precompiled headers for the
# third-party headers that nearly every source of a target parses.

if(KIV_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    find_program(KIV_CCACHE_PROGRAM ccache)
    if(KIV_CCACHE_PROGRAM)
        # A precompiled header is used from the cache only when ccache may overlook the
        # macros it defines and the time it was made. Paths are hashed relative to the source
        # folder, so that another clone of the same sources finds them in the cache too.
        set(_kiv_launcher "${CMAKE_COMMAND}" -E env
            "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
            "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" CCACHE_NOHASHDIR=1
            "${KIV_CCACHE_PROGRAM}")
        set(CMAKE_C_COMPILER_LAUNCHER ${_kiv_launcher})
        set(CMAKE_CXX_COMPILER_LAUNCHER ${_kiv_launcher})
    endif()
endif()

# The headers every larger target's sources share: asio (through the protocol and the
# listening socket), GoogleTest for the tests, and the standard library's heaviest.
set(KIV_PCH_HEADERS
    <asio/io_context.hpp> <asio/ip/tcp.hpp>
    <algorithm> <chrono> <filesystem> <functional> <map> <memory> <optional> <string>
    <string_view> <system_error> <vector>)

# kiv_precompile_headers(target [header...]): the shared headers and any given, when KIV_PCH.
function(kiv_precompile_headers target)
    if(KIV_PCH)
        target_precompile_headers(${target} PRIVATE ${KIV_PCH_HEADERS} ${ARGN})
    endif()
endfunction()
