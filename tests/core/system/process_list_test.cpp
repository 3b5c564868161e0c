#include "core/system/process_list.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

struct Process {
    std::uint32_t id;
    std::vector<std::uint32_t> threads;
    std::uint32_t claimedThreads; // the entry's thread count, which may lie
    std::u16string name = {};     // written after the threads, where the system writes it
    std::uint32_t session = 0;
};

// Where the lists below are taken to lie in memory: the names point into them.
constexpr std::uint32_t kListAddress = 0x00C40000;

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
        const std::size_t name =
            at + core::kProcessEntrySize + processes[p].threads.size() * core::kThreadEntrySize;
        bytes.resize(name + processes[p].name.size() * 2 + padding, 0xCC);
        Put32(bytes, at + core::kProcessNextEntry, 0);
        Put32(bytes, at + core::kProcessThreadCount, processes[p].claimedThreads);
        Put32(bytes, at + core::kProcessId, processes[p].id);
        Put32(bytes, at + core::kProcessSessionId, processes[p].session);
        const auto nameBytes = static_cast<std::uint32_t>(processes[p].name.size() * 2);
        Put32(bytes, at + core::kProcessNameLength, nameBytes | nameBytes << 16);
        Put32(bytes, at + core::kProcessNameBuffer,
              processes[p].name.empty() ? 0 : kListAddress + static_cast<std::uint32_t>(name));
        for (std::size_t c = 0; c < processes[p].name.size(); ++c) {
            bytes[name + 2 * c] = static_cast<std::uint8_t>(processes[p].name[c]);
            bytes[name + 2 * c + 1] = static_cast<std::uint8_t>(processes[p].name[c] >> 8);
        }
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

struct Walked {
    std::uint32_t id;
    std::uint32_t session;
    std::u16string name;
    bool operator==(const Walked&) const = default;
};

std::vector<Walked> Walk(std::span<const std::uint8_t> list) {
    core::ProcessWalk walk(list, kListAddress);
    std::vector<Walked> walked;
    for (core::ListedProcess process; walk.Next(process);) {
        walked.push_back({process.id, process.session, std::u16string(process.Name())});
    }
    return walked;
}

TEST(ProcessList, EveryProcessWithItsSessionAndName) {
    const std::u16string longName(300, u'x');
    const std::vector<std::uint8_t> list = List({{0, {}, 0},
                                                 {4, {8, 12}, 2, u"System"},
                                                 {0x1f0, {0x1f4}, 1, u"explorer.exe", 1},
                                                 {0x300, {}, 0, longName, 2}},
                                                6);
    EXPECT_EQ(Walk(list), (std::vector<Walked>{{0, 0, u""},
                                               {4, 0, u"System"},
                                               {0x1f0, 1, u"explorer.exe"},
                                               {0x300, 2, longName.substr(0, 260)}}));
    EXPECT_TRUE(Walk({}).empty());
}

TEST(ProcessList, ANameOutsideTheListReadsAsEmpty) {
    const std::vector<std::uint8_t> good = List({{4, {8}, 1, u"a.exe"}, {0x10, {}, 0, u"b.exe"}});
    const std::size_t second = core::kProcessEntrySize + core::kThreadEntrySize + 10;
    const std::uint32_t end = kListAddress + static_cast<std::uint32_t>(good.size());
    const struct {
        const char* name;
        std::uint32_t address;
        std::uint32_t length;
    } cases[] = {
        {"before the list", kListAddress - 2, 10},
        {"at its end", end, 2},
        {"running past its end", end - 8, 10},
        {"far past it", 0xFFFFFFF0u, 10},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> list = good;
        Put32(list, second + core::kProcessNameBuffer, row.address);
        Put32(list, second + core::kProcessNameLength, row.length);
        EXPECT_EQ(Walk(list), (std::vector<Walked>{{4, 0, u"a.exe"}, {0x10, 0, u""}}));
    }
    {
        SCOPED_TRACE("an offset that points back ends the walk after its entry");
        std::vector<std::uint8_t> list = List({{4, {}, 0}, {0x10, {}, 0}, {0x20, {}, 0}});
        Put32(list, core::kProcessEntrySize + core::kProcessNextEntry, 4);
        EXPECT_EQ(Walk(list), (std::vector<Walked>{{4, 0, u""}, {0x10, 0, u""}}));
    }
}

} // namespace
