#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace kiv {

// An operation that can fail returns its value or an Error carrying a message.
struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_error(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

// Hands a failed result's error on to the caller, whatever value type the caller returns:
// `if (!db) { return forward_error(db); }`.
template <class T>
std::unexpected<Error> forward_error(Result<T>& failed) {
    return std::unexpected<Error>(std::move(failed.error()));
}

// A condition the running command cannot go on from (the nuk home cannot be resolved or
// created, the clock reads before 1970). `what()` is the fixed message, then ": " and the
// cause where there is one to tell (the clock's message stands alone).
class FatalError : public std::runtime_error {
public:
    explicit FatalError(const std::string& message) : std::runtime_error(message) {}
    FatalError(const std::string& message, const std::string& cause)
        : std::runtime_error(message + ": " + cause) {}
};

} // namespace kiv
