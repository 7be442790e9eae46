#include "common/kivery.hpp"

#include "base/error.hpp"

#include "common/files.hpp"
#include "platform/path.hpp"

#include <algorithm>
#include <string>
#include <system_error>

namespace kiv {
namespace {

namespace fs = std::filesystem;

// Creates `dir` with its parents, private to the user, unless it exists; one created
// meanwhile by another process counts as created.
void ensure_directory(const fs::path& dir, const char* fatal_message) {
    if (path_exists(dir)) {
        return;
    }
    const std::error_code ec = create_private_directories(dir);
    if (ec && !kiv::is_directory(dir)) {
        throw FatalError(fatal_message, os::path_to_utf8(dir) + ": " + ec.message());
    }
}

// A variable's value when it is set, valid Unicode and not empty.
std::optional<std::string> usable(const os::EnvValue& value) {
    if (value && !value->empty()) {
        return *value;
    }
    return std::nullopt;
}

// ASCII letters compared without case; `upper` is in upper case.
bool equals_ignoring_case(std::string_view text, std::string_view upper) {
    return std::ranges::equal(text, upper, [](char a, char b) {
        return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
    });
}

// Win32 opens a device, in any directory, for a name whose part before the first "." (spaces
// at its end dropped) is one of these, in any case; the superscript digits ¹ ² ³ count as
// digits there too.
bool is_windows_device_name(std::string_view name) {
    std::string_view base = name.substr(0, name.find('.'));
    while (base.ends_with(' ')) {
        base.remove_suffix(1);
    }
    for (const std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
        if (equals_ignoring_case(base, device)) {
            return true;
        }
    }
    const std::string_view prefix = base.substr(0, 3);
    if (!equals_ignoring_case(prefix, "COM") && !equals_ignoring_case(prefix, "LPT")) {
        return false;
    }
    const std::string_view number = base.substr(prefix.size());
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

std::string state_of(const char* name, const os::EnvValue& value) {
    const char* state = value ? "empty" : os::describe(value.error());
    return std::string(name) + " is " + state;
}

} // namespace

std::optional<std::string> perch_id_problem_posix(std::string_view id) {
    if (id.empty()) {
        return "it is empty";
    }
    if (id == "." || id == "..") {
        return "\".\" and \"..\" name no folder of their own";
    }
    if (id.size() > k_perch_id_max_bytes) {
        return "it has " + std::to_string(id.size()) + " bytes, and a perch ID has at most " +
               std::to_string(k_perch_id_max_bytes);
    }
    // A NUL would cut the path short at the OS boundary and name another perch.
    const std::size_t at = id.find_first_of(std::string_view("\\/:\0", 4));
    if (at != std::string_view::npos) {
        const std::string what =
            id[at] == '\0' ? "a NUL character" : "\"" + std::string(1, id[at]) + "\"";
        return "it holds " + what + "; a perch ID is one folder name, without \\, / or :";
    }
    return std::nullopt;
}

std::optional<std::string> perch_id_problem_windows(std::string_view id) {
    if (auto problem = perch_id_problem_posix(id)) {
        return problem;
    }
    if (id.ends_with('.') || id.ends_with(' ')) {
        return std::string("it ends with ") + (id.ends_with('.') ? "\".\"" : "a space") +
               ", which Windows drops from a name";
    }
    if (is_windows_device_name(id)) {
        return "Windows reads it as a device (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, "
               "also with an extension)";
    }
    return std::nullopt;
}

bool is_valid_perch_id_posix(std::string_view id) {
    return !perch_id_problem_posix(id);
}

bool is_valid_perch_id_windows(std::string_view id) {
    return !perch_id_problem_windows(id);
}

bool is_valid_perch_id(std::string_view id) {
    return os::name_rule() == os::NameRule::Windows ? is_valid_perch_id_windows(id)
                                                    : is_valid_perch_id_posix(id);
}

std::unexpected<Error> invalid_perch_id(std::string_view id) {
    const auto problem = os::name_rule() == os::NameRule::Windows ? perch_id_problem_windows(id)
                                                                  : perch_id_problem_posix(id);
    return make_error("invalid perch ID " + quoted_id(id) + ": " +
                      problem.value_or("it breaks the perch-ID rule"));
}

std::string quoted_id(std::string_view id) {
    // Enough to recognise an ID that is far too long, without printing all of it.
    constexpr std::size_t k_shown_bytes = 40;
    std::string_view head = id;
    bool cut = false;
    if (id.size() > k_perch_id_max_bytes) {
        std::size_t end = k_shown_bytes;
        while (end > 0 && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) {
            --end; // not inside a UTF-8 sequence
        }
        head = id.substr(0, end);
        cut = true;
    }
    std::string out = "\"";
    for (const char c : head) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            constexpr std::string_view k_hex = "0123456789abcdef";
            out += "\\x";
            out += k_hex[byte >> 4];
            out += k_hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    out += cut ? "...\"" : "\"";
    return out;
}

fs::path default_nuk_home_windows(const EnvLookup& env) {
    const os::EnvValue local_app_data = env("LOCALAPPDATA");
    if (const auto value = usable(local_app_data)) {
        return os::path_from_utf8(*value) / "nuk";
    }
    const os::EnvValue user_profile = env("USERPROFILE");
    if (user_profile) {
        // An empty USERPROFILE is taken as is and yields a relative path.
        return os::path_from_utf8(*user_profile) / "AppData" / "Local" / "nuk";
    }
    throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows",
                     state_of("LOCALAPPDATA", local_app_data) + ", " +
                         state_of("USERPROFILE", user_profile));
}

fs::path default_nuk_home_posix(const EnvLookup& env) {
    const os::EnvValue data_home = env("XDG_DATA_HOME");
    if (const auto value = usable(data_home)) {
        return os::path_from_utf8(*value) / "nuk";
    }
    const os::EnvValue home = env("HOME");
    if (const auto value = usable(home)) {
        return os::path_from_utf8(*value) / ".local" / "share" / "nuk";
    }
    throw FatalError("XDG_DATA_HOME or HOME must be set",
                     state_of("XDG_DATA_HOME", data_home) + ", " + state_of("HOME", home));
}

fs::path default_nuk_home() {
    const EnvLookup lookup = [](const char* name) { return os::get_env(name); };
    if (os::nuk_home_rule() == os::NukHomeRule::Windows) {
        return default_nuk_home_windows(lookup);
    }
    return default_nuk_home_posix(lookup);
}

fs::path nuk_home_dir() {
    if (const auto value = usable(os::get_env("NUK_HOME"))) {
        // Taken unchanged: a relative value stays relative to the working directory.
        fs::path home = os::path_from_utf8(*value);
        ensure_directory(home, "Failed to create NUK_HOME directory");
        return home;
    }
    fs::path home = default_nuk_home();
    ensure_directory(home, "Failed to create nuk home directory");
    return home;
}

fs::path kivery_dir() {
    fs::path dir = nuk_home_dir() / k_kivery_folder;
    ensure_directory(dir, "Failed to create kivery directory");
    return dir;
}

fs::path status_dir() {
    fs::path dir = nuk_home_dir() / k_status_folder;
    ensure_directory(dir, "Failed to create status directory");
    return dir;
}

fs::path perch_dir(std::string_view id) {
    return kivery_dir() / os::path_from_utf8(id);
}

fs::path ready_path(std::string_view id) {
    return perch_dir(id) / k_ready_marker;
}

fs::path session_cache_path() {
    return kivery_dir() / k_session_cache_file;
}

Result<std::vector<PerchEntry>> list_perches(const fs::path& kivery) {
    auto entries = list_directory(kivery);
    if (!entries) {
        return forward_error(entries);
    }
    std::vector<PerchEntry> perches;
    for (const fs::directory_entry& entry : *entries) {
        std::error_code ec;
        if (entry.is_directory(ec) && !ec) {
            perches.push_back(PerchEntry{os::path_to_utf8(entry.path().filename()), entry.path()});
        }
    }
    return perches;
}

} // namespace kiv
