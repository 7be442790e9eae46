#pragma once

#include "common/peer_check.hpp"
#include "platform/peer_owner.hpp"

#include <string>

namespace kiv::test {

// What an agent (`kiv listen`, `kiv mcp`) writes first on standard error about the system's
// table of connections, line feed included: nothing where the table names owners, one line
// where it names none (Wine). The test process's own probe finds what the agent's does.
inline std::string table_note_line() {
    const std::string note = table_note(os::probe_peer_table());
    return note.empty() ? std::string() : "kiv: " + note + "\n";
}

} // namespace kiv::test
