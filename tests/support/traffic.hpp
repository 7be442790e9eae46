#pragma once

#include "support/listener.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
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

// The messages found against those sent: each one sent must be found exactly once, and
// nothing else may be found.
struct Reckoning {
    std::vector<Message> lost;       // sent, never found
    std::vector<Message> duplicated; // sent, found more than once
    std::vector<Message> unsent;     // found, never sent (once each)

    bool exact() const { return lost.empty() && duplicated.empty() && unsent.empty(); }
};
Reckoning reckon(const std::vector<Message>& sent, const std::vector<Message>& found);
// The counts, and the first few messages of each kind.
std::ostream& operator<<(std::ostream& out, const Reckoning& reckoning);

// What went wrong in a test's worker threads, kept for the test's own thread to report.
class Problems {
public:
    void add(std::string what);
    std::size_t count();
    std::string text(); // the first 20, a line each

private:
    std::mutex m_mutex;
    std::vector<std::string> m_list;
    std::size_t m_count = 0;
};

// Polls `done` every 10 ms until it holds or `limit` has passed; false when it never held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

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
