#include "core/system/process_list.h"

#include "core/byte_reader.h"

#include <algorithm>

namespace core {

ThreadIds ThreadIdsOf(std::span<const std::uint8_t> list, std::uint32_t processId,
                      std::span<std::uint32_t> out) noexcept {
    ThreadIds ids;
    std::size_t at = 0;
    while (list.size() - at >= kProcessEntrySize) {
        const std::span<const std::uint8_t> entry = list.subspan(at);
        const std::uint32_t next = U32At(entry, kProcessNextEntry);
        // An entry's end: the next one, or the list's end for the last.
        const std::size_t end =
            next == 0 ? entry.size() : std::min<std::size_t>(next, entry.size());
        if (U32At(entry, kProcessId) == processId) {
            const std::size_t room =
                end < kProcessEntrySize ? 0 : (end - kProcessEntrySize) / kThreadEntrySize;
            const std::size_t threads =
                std::min<std::size_t>(U32At(entry, kProcessThreadCount), room);
            ids.found = true;
            ids.total = threads;
            for (std::size_t i = 0; i < threads && ids.count < out.size(); ++i) {
                out[ids.count++] =
                    U32At(entry, kProcessEntrySize + i * kThreadEntrySize + kThreadId);
            }
            return ids;
        }
        // Offsets only go forward, so a damaged list cannot cycle.
        if (next < kProcessEntrySize || next > entry.size()) {
            break;
        }
        at += next;
    }
    return ids;
}

} // namespace core
