# Finds or builds every dependency and exposes each as one kiv:: target.

find_package(Threads REQUIRED)

# SQLite: the pinned amalgamation that scripts/deps fetched and verified, or the system's.
if(KIV_SYSTEM_SQLITE)
    find_package(SQLite3 REQUIRED)
    add_library(kiv_sqlite INTERFACE)
    target_link_libraries(kiv_sqlite INTERFACE SQLite::SQLite3)
else()
    set(_kiv_cache "$ENV{KIV_DEPS_CACHE}")
    if(NOT _kiv_cache)
        if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
            set(_kiv_cache "$ENV{XDG_CACHE_HOME}/kiv-deps")
        else()
            set(_kiv_cache "$ENV{HOME}/.cache/kiv-deps")
        endif()
    endif()
    set(KIV_SQLITE_DIR "${_kiv_cache}/sqlite-3.51.3" CACHE PATH "Folder holding the SQLite amalgamation (sqlite3.c, sqlite3.h)")
    foreach(_f IN ITEMS sqlite3.c sqlite3.h)
        if(NOT EXISTS "${KIV_SQLITE_DIR}/${_f}")
            message(FATAL_ERROR "${KIV_SQLITE_DIR}/${_f} is missing: run scripts/deps first")
        endif()
    endforeach()
    file(SHA256 "${KIV_SQLITE_DIR}/sqlite3.c" _kiv_sqlite_c_sha)
    if(NOT _kiv_sqlite_c_sha STREQUAL "4845b2554eee2fd629fa305a599f80f5e8b989756ecb92fa323c2d38db41f4e8")
        message(FATAL_ERROR "${KIV_SQLITE_DIR}/sqlite3.c does not match the pinned checksum")
    endif()
    add_library(kiv_sqlite STATIC "${KIV_SQLITE_DIR}/sqlite3.c")
    target_include_directories(kiv_sqlite SYSTEM PUBLIC "${KIV_SQLITE_DIR}")
    # Stock behaviour; only features we never use are left out. Files SQLite creates are the
    # user's alone (POSIX 0600, narrowed further by the umask); Windows ignores the setting.
    # No memory statistics (a global mutex on every allocation), and no deprecated functions,
    # shared cache, declared column types or progress callbacks: together 4% of the
    # instructions of a queued `kiv send` and 9% of a `kiv list`. Durability and results are
    # unchanged. A connection lives for one call, so it sets aside no lookaside memory and no
    # initial block of cache pages, which a short process pays for in page faults it never
    # earns back (about 40 fewer per queued `kiv send`, 11% of its time).
    target_compile_definitions(kiv_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0
        SQLITE_DEFAULT_FILE_PERMISSIONS=0600 SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_OMIT_DEPRECATED
        SQLITE_OMIT_SHARED_CACHE SQLITE_OMIT_DECLTYPE SQLITE_OMIT_PROGRESS_CALLBACK
        SQLITE_DEFAULT_LOOKASIDE=0,0 SQLITE_DEFAULT_PCACHE_INITSZ=0)
    set_target_properties(kiv_sqlite PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_libraries(kiv_sqlite PUBLIC Threads::Threads)
    if(UNIX)
        target_link_libraries(kiv_sqlite PUBLIC m)
    endif()
endif()
add_library(kiv::sqlite ALIAS kiv_sqlite)

# Header-only libraries. KIV_HEADER_ROOT lets a cross build point at a folder that holds
# just these headers, so that the host's /usr/include never reaches the target compiler.
set(KIV_HEADER_ROOT "" CACHE PATH "Folder to search first for the header-only dependencies")

# A cross build gets a folder of links to just these headers in the host's include folder.
if(CMAKE_CROSSCOMPILING AND NOT KIV_HEADER_ROOT)
    set(KIV_HOST_INCLUDE_DIR "/usr/include" CACHE PATH "Host folder holding the header-only dependencies")
    set(_kiv_header_root "${CMAKE_BINARY_DIR}/header-root")
    file(MAKE_DIRECTORY "${_kiv_header_root}")
    foreach(_entry IN ITEMS nlohmann asio asio.hpp utf8cpp toml++)
        if(NOT EXISTS "${KIV_HOST_INCLUDE_DIR}/${_entry}")
            message(FATAL_ERROR "${KIV_HOST_INCLUDE_DIR}/${_entry} not found: run scripts/deps first")
        endif()
        file(CREATE_LINK "${KIV_HOST_INCLUDE_DIR}/${_entry}" "${_kiv_header_root}/${_entry}" SYMBOLIC)
    endforeach()
    set(KIV_HEADER_ROOT "${_kiv_header_root}" CACHE PATH "Folder to search first for the header-only dependencies" FORCE)
endif()
# Under a toolchain that searches only its own root, the header folder must be one of the roots.
if(CMAKE_CROSSCOMPILING AND KIV_HEADER_ROOT)
    list(APPEND CMAKE_FIND_ROOT_PATH "${KIV_HEADER_ROOT}")
endif()

function(kiv_header_library target header)
    find_path(_kiv_dir_${target} NAMES "${header}" HINTS ${KIV_HEADER_ROOT} PATH_SUFFIXES ${ARGN} NO_CACHE)
    if(NOT _kiv_dir_${target})
        message(FATAL_ERROR "${header} not found: run scripts/deps first")
    endif()
    add_library(kiv_${target} INTERFACE)
    target_include_directories(kiv_${target} SYSTEM INTERFACE "${_kiv_dir_${target}}")
    add_library(kiv::${target} ALIAS kiv_${target})
endfunction()

kiv_header_library(json nlohmann/json.hpp)
kiv_header_library(asio asio.hpp)
kiv_header_library(utf8 utf8.h utf8cpp)
kiv_header_library(toml toml++/toml.h)
target_compile_definitions(kiv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
