// The system's list of processes and their threads, as NtQuerySystemInformation gives it for
// SystemProcessInformation to a 32-bit program (on 64-bit Windows the WoW64 layer converts it to
// this layout): one entry per process, each followed by its threads' entries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace core {

// Where the fields read here lie (the layout of SYSTEM_PROCESS_INFORMATION and
// SYSTEM_THREAD_INFORMATION in a 32-bit process).
inline constexpr std::size_t kProcessEntrySize = 184;
inline constexpr std::size_t kProcessNextEntry = 0;
inline constexpr std::size_t kProcessThreadCount = 4;
inline constexpr std::size_t kProcessNameLength = 56; // the image name's bytes
inline constexpr std::size_t kProcessNameBuffer = 60; // its address in memory
inline constexpr std::size_t kProcessId = 68;
inline constexpr std::size_t kProcessSessionId = 80;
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

// One process of the list.
struct ListedProcess {
    static constexpr std::size_t kMaxName = 260;
    std::uint32_t id = 0;
    std::uint32_t session = 0;
    // The image's file name (empty for the idle process), cut at kMaxName.
    std::array<char16_t, kMaxName> name{};
    std::size_t nameLength = 0;

    std::u16string_view Name() const { return {name.data(), nameLength}; }
};

// The entries of a list in its order. Offsets only go forward, so a damaged list cannot cycle.
class ProcessEntryWalk {
public:
    struct Entry {
        std::span<const std::uint8_t> bytes; // from the entry's start to the list's end
        std::size_t end = 0;                 // the next entry's start, or the list's end
    };

    explicit ProcessEntryWalk(std::span<const std::uint8_t> list) noexcept : list_(list) {}

    // The next entry that fits into `out`; false at the list's end.
    bool Next(Entry& out) noexcept;

private:
    std::span<const std::uint8_t> list_;
    std::size_t at_ = 0;
};

// Steps through the processes of `list` in its order, as far as their entries fit. The names
// are pointers into the list, which was read at `listAddress`; a name that does not lie inside
// the list reads as empty.
class ProcessWalk {
public:
    ProcessWalk(std::span<const std::uint8_t> list, std::uint64_t listAddress) noexcept
        : list_(list), listAddress_(listAddress), entries_(list) {}

    // The next process into `out`; false at the list's end.
    bool Next(ListedProcess& out) noexcept;

private:
    std::span<const std::uint8_t> list_;
    std::uint64_t listAddress_;
    ProcessEntryWalk entries_;
};

} // namespace core
