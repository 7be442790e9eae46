#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::test {

// Sets (or, given nothing, removes) an environment variable and restores its previous state
// when destroyed.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string_view> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_previous;
};

} // namespace kiv::test
