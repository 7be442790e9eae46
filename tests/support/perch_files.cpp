#include "support/perch_files.hpp"

#include "common/files.hpp"
#include "common/kivery.hpp"
#include "platform/path.hpp"

#include <gtest/gtest.h>
#include <system_error>

namespace kiv::test {

std::filesystem::path make_perch(std::string_view id) {
    std::filesystem::path dir = perch_dir(id);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    EXPECT_FALSE(ec) << "cannot create " << dir << ": " << ec.message();
    return dir;
}

std::string info_text(std::uint32_t pid, std::string_view state,
                      std::optional<std::uint32_t> parent_pid) {
    std::string text = R"({"kiv_id":"a","started":"t","mode":"m","pid":)" + std::to_string(pid) +
                       R"(,"session_id":"s","state":")" + std::string(state) + '"';
    if (parent_pid) {
        text += R"(,"parent_pid":)" + std::to_string(*parent_pid);
    }
    return text + "}";
}

void write_info(const std::filesystem::path& perch_dir, std::uint32_t pid, std::string_view state,
                std::optional<std::uint32_t> parent_pid) {
    write_info_text(perch_dir, info_text(pid, state, parent_pid));
}

void write_info_text(const std::filesystem::path& perch_dir, std::string_view text) {
    const auto written = write_file(perch_dir / "info.json", text);
    EXPECT_TRUE(written) << (written ? "" : written.error().message);
}

void write_marker(const std::filesystem::path& perch_dir, std::string_view name) {
    const auto written = write_file(perch_dir / os::path_from_utf8(name), "");
    EXPECT_TRUE(written) << (written ? "" : written.error().message);
}

} // namespace kiv::test
