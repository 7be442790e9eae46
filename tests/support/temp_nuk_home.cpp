#include "support/temp_nuk_home.hpp"

#include "platform/env.hpp"
#include "platform/path.hpp"

#include <chrono>
#include <iostream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace kiv::test {
namespace {

namespace fs = std::filesystem;

fs::path make_unique_directory() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) {
        throw std::runtime_error("no temporary directory: " + ec.message());
    }
    std::mt19937_64 random(
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = base / ("kiv-test-" + std::to_string(random()));
        if (fs::create_directory(candidate, ec)) {
            // Canonical, so that paths compared in tests do not differ by links.
            return fs::canonical(candidate);
        }
    }
    throw std::runtime_error("cannot create a temporary directory in " + os::path_to_utf8(base));
}

} // namespace

TempNukHome::TempNukHome() : m_path(make_unique_directory()) {
    if (auto previous = os::get_env("NUK_HOME")) {
        m_previous = std::move(*previous);
    }
    if (auto set = os::set_env("NUK_HOME", os::path_to_utf8(m_path)); !set) {
        throw std::runtime_error(set.error().message);
    }
}

TempNukHome::~TempNukHome() {
    (void)os::set_env("NUK_HOME", m_previous);
    if (::testing::Test::HasFailure()) {
        std::cerr << "kept the nuk home of the failed test: " << os::path_to_utf8(m_path) << '\n';
        return;
    }
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

} // namespace kiv::test
