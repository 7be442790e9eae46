#include "support/scoped_env.hpp"

#include "platform/env.hpp"

#include <stdexcept>

namespace kiv::test {

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string_view> value) : m_name(name) {
    if (auto previous = os::get_env(name)) {
        m_previous = std::move(*previous);
    }
    if (auto set = os::set_env(name, value); !set) {
        throw std::runtime_error(set.error().message);
    }
}

ScopedEnv::~ScopedEnv() {
    (void)os::set_env(m_name, m_previous);
}

} // namespace kiv::test
