#include "win/process_list.h"

#include "core/system/process_list.h"
#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

DWORD WINAPI WaitFor(void* event) {
    ::WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

// This process's threads as Toolhelp32 lists them, the independent reference.
std::vector<std::uint32_t> ToolhelpThreads() {
    std::vector<std::uint32_t> ids;
    const win::ScopedSnapshot snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
         more = ::Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) {
            ids.push_back(entry.th32ThreadID);
        }
    }
    return ids;
}

// Read with room for the whole list at once, and from a commit far too small, so that the
// query asks for more and the read commits more of the reserve.
TEST(SystemProcessList, ListsThisProcesssThreadsAsToolhelpDoes) {
    const win::ScopedKernelHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<win::ScopedKernelHandle> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back(::CreateThread(nullptr, 0, WaitFor, stop.get(), 0, nullptr));
    }
    for (const std::size_t firstCommit : {std::size_t{256 * 1024}, std::size_t{4096}}) {
        SCOPED_TRACE(firstCommit);
        win::SystemProcessList list(firstCommit);
        ASSERT_TRUE(list.Reserve());
        for (int read = 0; read < 2; ++read) {
            const std::vector<std::uint32_t> expected = ToolhelpThreads();
            const std::span<const std::uint8_t> bytes = list.Read();
            ASSERT_FALSE(bytes.empty());
            std::vector<std::uint32_t> ids(64);
            const core::ThreadIds found = core::ThreadIdsOf(bytes, ::GetCurrentProcessId(), ids);
            ASSERT_TRUE(found.found);
            ids.resize(found.count);
            EXPECT_EQ(found.total, expected.size());
            EXPECT_EQ(ids, expected);
            EXPECT_GE(ids.size(), 7u);
            EXPECT_FALSE(core::ThreadIdsOf(bytes, 0xFFFFFFF0u, ids).found);
        }
    }
    ::SetEvent(stop.get());
    for (const auto& thread : threads) {
        ::WaitForSingleObject(thread.get(), 10000);
    }
}

} // namespace
