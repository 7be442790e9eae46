#pragma once

#include "support/listener.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::test {

// One message as the tests of many processes account for it.
struct Message {
    std::string target;
    std::string sender;
    std::string body;

    auto operator<=>(const Message&) const = default;
};

// Adds or replaces the registry row of `id` as an agent registers its listener. Fails the
// running test when the row cannot be written.
void register_listener(const std::filesystem::path& kivery, std::string_view id,
                       std::string_view address, std::uint32_t pid);

// Every row of every perch's spool in the kivery, delivered or not. Fails the running test
// when a spool cannot be read.
std::vector<Message> spooled_messages(const std::filesystem::path& kivery);

// What the listener took whole, as messages to `target`. Fails the running test on a payload
// that frame_message could not have built.
std::vector<Message> received_messages(const FrameTally& tally, std::string_view target);

// The answer of PRAGMA integrity_check ("ok" for a sound database), or the error.
std::string integrity_check(const std::filesystem::path& database);

} // namespace kiv::test
