#include "core/system/process_list.h"

#include "core/byte_reader.h"

#include <algorithm>

namespace core {

bool ProcessEntryWalk::Next(Entry& out) noexcept {
    if (at_ > list_.size() || list_.size() - at_ < kProcessEntrySize) {
        return false;
    }
    out.bytes = list_.subspan(at_);
    const std::uint32_t next = U32At(out.bytes, kProcessNextEntry);
    out.end = next == 0 ? out.bytes.size() : std::min<std::size_t>(next, out.bytes.size());
    // The last entry, or one whose offset points back or past the end, ends the walk.
    at_ = next < kProcessEntrySize || next > out.bytes.size() ? list_.size() + 1 : at_ + next;
    return true;
}

ThreadIds ThreadIdsOf(std::span<const std::uint8_t> list, std::uint32_t processId,
                      std::span<std::uint32_t> out) noexcept {
    ThreadIds ids;
    ProcessEntryWalk walk(list);
    for (ProcessEntryWalk::Entry entry; walk.Next(entry);) {
        if (U32At(entry.bytes, kProcessId) != processId) {
            continue;
        }
        const std::size_t room =
            entry.end < kProcessEntrySize ? 0 : (entry.end - kProcessEntrySize) / kThreadEntrySize;
        const std::size_t threads =
            std::min<std::size_t>(U32At(entry.bytes, kProcessThreadCount), room);
        ids.found = true;
        ids.total = threads;
        for (std::size_t i = 0; i < threads && ids.count < out.size(); ++i) {
            out[ids.count++] =
                U32At(entry.bytes, kProcessEntrySize + i * kThreadEntrySize + kThreadId);
        }
        return ids;
    }
    return ids;
}

bool ProcessWalk::Next(ListedProcess& out) noexcept {
    ProcessEntryWalk::Entry entry;
    if (!entries_.Next(entry)) {
        return false;
    }
    out.id = U32At(entry.bytes, kProcessId);
    out.session = U32At(entry.bytes, kProcessSessionId);
    out.nameLength = 0;
    const std::size_t bytes = ByteReader(entry.bytes, kProcessNameLength).U16();
    const std::uint64_t address = U32At(entry.bytes, kProcessNameBuffer);
    if (address < listAddress_ || address - listAddress_ > list_.size() ||
        bytes > list_.size() - (address - listAddress_)) {
        return true;
    }
    ByteReader name(list_, static_cast<std::size_t>(address - listAddress_));
    out.nameLength = std::min(bytes / 2, ListedProcess::kMaxName);
    for (std::size_t i = 0; i < out.nameLength; ++i) {
        out.name[i] = static_cast<char16_t>(name.U16());
    }
    return true;
}

} // namespace core
