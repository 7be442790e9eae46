#include "platform/tcp_table_win.hpp"

#include <string>
#include <system_error>

namespace kiv::os {
namespace {

std::string win32_text(DWORD error) {
    return std::system_category().message(static_cast<int>(error));
}

using GetExtendedTcpTableFn = decltype(&::GetExtendedTcpTable);

// IPHLPAPI is loaded the first time a table is read, not with the program: only a listener's
// peer check and a sender's look at its listener need it, and loading it with every start cost
// each command about a third of a no-op's start-up. Loaded from the system directory alone.
Result<GetExtendedTcpTableFn> table_reader() {
    static const auto reader = []() -> Result<GetExtendedTcpTableFn> {
        HMODULE library = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (library == nullptr) {
            return make_error("cannot load iphlpapi.dll: " + win32_text(::GetLastError()));
        }
        // The library stays loaded for the life of the process.
        const FARPROC found = ::GetProcAddress(library, "GetExtendedTcpTable");
        if (found == nullptr) {
            return make_error("iphlpapi.dll has no GetExtendedTcpTable: " +
                              win32_text(::GetLastError()));
        }
        return reinterpret_cast<GetExtendedTcpTableFn>(reinterpret_cast<void (*)()>(found));
    }();
    return reader;
}

} // namespace

// The table may grow between the call that sizes it and the one that fills it; a few rounds
// settle that.
Result<std::vector<std::uint64_t>> read_tcp_table(ULONG family, TCP_TABLE_CLASS which) {
    auto get_table = table_reader();
    if (!get_table) {
        return forward_error(get_table);
    }
    std::vector<std::uint64_t> buffer;
    DWORD size = 0;
    constexpr int k_rounds = 8;
    for (int round = 0; round < k_rounds; ++round) {
        const DWORD status =
            (*get_table)(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family, which, 0);
        if (status == NO_ERROR) {
            return buffer;
        }
        if (status != ERROR_INSUFFICIENT_BUFFER) {
            return make_error("GetExtendedTcpTable: " + win32_text(status));
        }
        // Room for a few more rows that may appear before the next call.
        size += 4096;
        buffer.assign(size / sizeof(std::uint64_t) + 1, 0);
        size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    }
    return make_error("GetExtendedTcpTable: the table kept growing");
}

} // namespace kiv::os
