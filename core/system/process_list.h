// The system's list of processes and their threads, as NtQuerySystemInformation gives it for
// SystemProcessInformation to a 32-bit program (on 64-bit Windows the WoW64 layer converts it to
// this layout): one entry per process, each followed by its threads' entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace core {

// Where the fields read here lie (the layout of SYSTEM_PROCESS_INFORMATION and
// SYSTEM_THREAD_INFORMATION in a 32-bit process).
inline constexpr std::size_t kProcessEntrySize = 184;
inline constexpr std::size_t kProcessNextEntry = 0;
inline constexpr std::size_t kProcessThreadCount = 4;
inline constexpr std::size_t kProcessId = 68;
inline constexpr std::size_t kThreadEntrySize = 64;
inline constexpr std::size_t kThreadId = 36;

struct ThreadIds {
    bool found = false;    // the process is in the list
    std::size_t count = 0; // IDs written, in the list's order
    std::size_t total = 0; // the process's threads in the list, written or not
};

// The IDs of process `processId`'s threads in `list`, as many as `out` holds. Reads nothing
// outside `list`: an entry that does not fit ends the list, and a process's thread entries are
// taken as far as they fit before the next entry.
ThreadIds ThreadIdsOf(std::span<const std::uint8_t> list, std::uint32_t processId,
                      std::span<std::uint32_t> out) noexcept;

} // namespace core
