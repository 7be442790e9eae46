#include "fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kiv::bench {

namespace {

fs::path g_root;

} // namespace

const fs::path& temp_root() {
    if (g_root.empty()) {
        std::string pattern = (fs::temp_directory_path() / "kiv-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        g_root = pattern;
    }
    return g_root;
}

void remove_temp_root() {
    if (!g_root.empty()) {
        std::error_code ec;
        fs::remove_all(g_root, ec);
        g_root.clear();
    }
}

fs::path home_path(std::string_view name) {
    fs::path home = temp_root() / name;
    std::error_code ec;
    fs::create_directories(home / "kivery", ec);
    return home;
}

void use_home(const fs::path& home) {
    setenv("NUK_HOME", home.c_str(), 1);
}

std::uint32_t own_pid() {
    return static_cast<std::uint32_t>(getpid());
}

} // namespace kiv::bench
