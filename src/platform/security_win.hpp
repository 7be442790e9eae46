#pragma once

// Windows only: ADVAPI32's token and SID calls, which the peer check and stop's check of a
// record's owner share. The library is loaded the first time one of them asks, not with the
// program (loading it with every start cost each command a twentieth of its start-up under
// Wine), from the system directory alone, and left loaded for the life of the process.

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <vector>

// aclapi.h and sddl.h need the types of windows.h.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

namespace kiv::os {

struct SecurityCalls {
    decltype(&::GetSecurityInfo) get_security_info;
    decltype(&::OpenProcessToken) open_process_token;
    decltype(&::GetTokenInformation) get_token_information;
    decltype(&::EqualSid) equal_sid;
    decltype(&::ConvertSidToStringSidA) convert_sid_to_string_sid;
};

const Result<SecurityCalls>& security_calls();

// One class of a token's information (TokenUser, TokenOwner), as bytes in 8-byte units so that
// the SID it points to stays aligned. A failure says "`whose` token cannot be read".
Result<std::vector<std::uint64_t>> token_information(const SecurityCalls& calls, HANDLE token,
                                                     TOKEN_INFORMATION_CLASS which,
                                                     const std::string& whose);

// A SID as text ("S-1-5-..."), or "(unnamed)".
std::string sid_text(const SecurityCalls& calls, PSID sid);

} // namespace kiv::os
