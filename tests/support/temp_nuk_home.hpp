#pragma once

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace kiv::test {

// A fresh temporary directory set as NUK_HOME for the object's lifetime. The previous
// NUK_HOME is restored afterwards; the tree is removed when the running test passed and kept,
// with its path printed, when it failed, so the failing state can be looked at.
class TempNukHome {
public:
    TempNukHome();
    ~TempNukHome();
    TempNukHome(const TempNukHome&) = delete;
    TempNukHome& operator=(const TempNukHome&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::optional<std::string> m_previous;
};

// A test fixture that gives every test its own TempNukHome as `home`.
class NukHomeTest : public ::testing::Test {
protected:
    TempNukHome home;
};

} // namespace kiv::test
