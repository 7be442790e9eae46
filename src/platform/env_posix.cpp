#include "base/text.hpp"

#include "platform/env.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kiv::os {

EnvValue get_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::unexpected(EnvMissing::Absent);
    }
    std::string text(value);
    if (!is_valid_utf8(text)) {
        return std::unexpected(EnvMissing::NotUnicode);
    }
    return text;
}

const char* describe(EnvMissing why) {
    return why == EnvMissing::Absent ? "not set" : "not valid Unicode";
}

NukHomeRule nuk_home_rule() {
    return NukHomeRule::Posix;
}

Result<void> set_env(const char* name, std::optional<std::string_view> value) {
    const int rc = value ? ::setenv(name, std::string(*value).c_str(), 1) : ::unsetenv(name);
    if (rc != 0) {
        return make_error(std::string("cannot set environment variable ") + name + ": " +
                          std::strerror(errno));
    }
    return {};
}

} // namespace kiv::os
