#include "core/system/process_list.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

struct Process {
    std::uint32_t id;
    std::vector<std::uint32_t> threads;
    std::uint32_t claimedThreads; // the entry's thread count, which may lie
};

void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// A list as the system writes it: each entry followed by its threads, the next entry where the
// offset says, 0 in the last. `padding` bytes follow each entry's threads, as an image name does.
std::vector<std::uint8_t> List(const std::vector<Process>& processes, std::size_t padding = 0) {
    std::vector<std::uint8_t> bytes;
    std::size_t previous = 0;
    for (std::size_t p = 0; p < processes.size(); ++p) {
        const std::size_t at = bytes.size();
        if (p > 0) {
            Put32(bytes, previous + core::kProcessNextEntry,
                  static_cast<std::uint32_t>(at - previous));
        }
        bytes.resize(at + core::kProcessEntrySize +
                         processes[p].threads.size() * core::kThreadEntrySize + padding,
                     0xCC);
        Put32(bytes, at + core::kProcessNextEntry, 0);
        Put32(bytes, at + core::kProcessThreadCount, processes[p].claimedThreads);
        Put32(bytes, at + core::kProcessId, processes[p].id);
        for (std::size_t t = 0; t < processes[p].threads.size(); ++t) {
            const std::size_t thread = at + core::kProcessEntrySize + t * core::kThreadEntrySize;
            Put32(bytes, thread + core::kThreadId, processes[p].threads[t]);
            // The owning process's ID beside it, which must not be taken for a thread's.
            Put32(bytes, thread + core::kThreadId - 4, processes[p].id);
        }
        previous = at;
    }
    return bytes;
}

TEST(ProcessList, TheThreadsOfTheProcessInTheListsOrder) {
    const std::vector<std::uint8_t> list = List(
        {{0, {}, 0}, {4, {8, 12}, 2}, {0x1f0, {0x1f4, 0x2a8, 0x200}, 3}, {0x300, {0x304}, 1}}, 20);
    const struct {
        const char* name;
        std::uint32_t process;
        std::size_t room;
        bool found;
        std::vector<std::uint32_t> ids;
        std::size_t total;
    } cases[] = {
        {"in the middle", 0x1f0, 8, true, {0x1f4, 0x2a8, 0x200}, 3},
        {"the last", 0x300, 8, true, {0x304}, 1},
        {"more threads than room", 0x1f0, 2, true, {0x1f4, 0x2a8}, 3},
        {"without threads", 0, 8, true, {}, 0},
        {"not listed", 0x404, 8, false, {}, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint32_t> out(row.room, 0);
        const core::ThreadIds ids = core::ThreadIdsOf(list, row.process, out);
        EXPECT_EQ(ids.found, row.found);
        EXPECT_EQ(ids.total, row.total);
        ASSERT_EQ(ids.count, row.ids.size());
        EXPECT_EQ(std::vector<std::uint32_t>(out.begin(), out.begin() + ids.count), row.ids);
    }
}

TEST(ProcessList, ADamagedListIsReadOnlyAsFarAsItHolds) {
    std::vector<std::uint32_t> out(16, 0);
    {
        SCOPED_TRACE("more threads claimed than the entry holds");
        const std::vector<std::uint8_t> list =
            List({{4, {8}, 1}, {0x10, {0x14, 0x18}, 1000}, {0x20, {}, 0}});
        const core::ThreadIds ids = core::ThreadIdsOf(list, 0x10, out);
        EXPECT_EQ(ids.total, 2u);
        EXPECT_EQ(out[0], 0x14u);
        EXPECT_EQ(out[1], 0x18u);
    }
    {
        SCOPED_TRACE("the last entry claims more threads than the list holds");
        std::vector<std::uint8_t> list = List({{4, {8}, 1}, {0x10, {0x14, 0x18}, 3}});
        list.resize(list.size() - 10); // the second thread's entry cut short
        const core::ThreadIds ids = core::ThreadIdsOf(list, 0x10, out);
        EXPECT_EQ(ids.total, 1u);
    }
    {
        SCOPED_TRACE("an offset that points back would cycle");
        std::vector<std::uint8_t> list = List({{4, {8}, 1}, {0x10, {0x14}, 1}, {0x20, {0x24}, 1}});
        const std::size_t second = core::kProcessEntrySize + core::kThreadEntrySize;
        Put32(list, second + core::kProcessNextEntry, 0xFFFFFFFFu - 7); // past the end
        EXPECT_FALSE(core::ThreadIdsOf(list, 0x20, out).found);
        Put32(list, second + core::kProcessNextEntry, 4); // inside its own entry
        EXPECT_FALSE(core::ThreadIdsOf(list, 0x20, out).found);
        EXPECT_TRUE(core::ThreadIdsOf(list, 0x10, out).found);
    }
    {
        SCOPED_TRACE("shorter than one entry, or empty");
        const std::vector<std::uint8_t> list = List({{0x10, {0x14}, 1}});
        EXPECT_FALSE(
            core::ThreadIdsOf(std::span(list).first(core::kProcessEntrySize - 1), 0x10, out).found);
        EXPECT_FALSE(core::ThreadIdsOf({}, 0x10, out).found);
        // The entry alone, without room for its thread.
        const core::ThreadIds ids =
            core::ThreadIdsOf(std::span(list).first(core::kProcessEntrySize), 0x10, out);
        EXPECT_TRUE(ids.found);
        EXPECT_EQ(ids.total, 0u);
    }
}

} // namespace
