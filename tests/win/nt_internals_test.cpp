// The fields read in place from the thread and process blocks, against the documented calls that
// give the same values; the loader's lock as another thread sees it; the NT exports called
// through their declared types.
#include "win/nt_internals.h"

#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <gtest/gtest.h>

namespace {

HMODULE NtDll() {
    return ::GetModuleHandleW(L"ntdll.dll");
}

TEST(NtInternals, BlockFieldsAreWhatTheDocumentedCallsGive) {
    const auto query = WIN_FIND_NT_FUNCTION(NtDll(), NtQueryInformationThread);
    ASSERT_NE(query, nullptr);
    win::ThreadBasicInformation basic{};
    ULONG returned = 0;
    ASSERT_EQ(
        query(::GetCurrentThread(), win::kThreadBasicInformation, &basic, sizeof basic, &returned),
        0);
    EXPECT_EQ(returned, sizeof basic);
    EXPECT_EQ(reinterpret_cast<DWORD>(basic.uniqueThread), ::GetCurrentThreadId());
    EXPECT_EQ(reinterpret_cast<DWORD>(basic.uniqueProcess), ::GetCurrentProcessId());
    // The thread block starts with winnt.h's NT_TIB, which names itself.
    const auto* tib = static_cast<const NT_TIB*>(basic.tebBaseAddress);
    ASSERT_NE(tib, nullptr);
    EXPECT_EQ(tib->Self, tib);
    EXPECT_EQ(win::CurrentStackBase(), reinterpret_cast<DWORD>(tib->StackBase));

    EXPECT_EQ(*win::ProcessHeapSlot(), ::GetProcessHeap());
}

TEST(NtInternals, VersionAndContinueAreThere) {
    const auto getVersion = WIN_FIND_NT_FUNCTION(NtDll(), RtlGetVersion);
    ASSERT_NE(getVersion, nullptr);
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_EQ(getVersion(&info), 0);
    EXPECT_GE(info.dwMajorVersion, 6u) << "Windows 7 or later";
    EXPECT_NE(info.dwBuildNumber, 0u);
    EXPECT_NE(WIN_FIND_NT_FUNCTION(NtDll(), NtContinue), nullptr);
}

DWORD WINAPI TakeAndLeaveTheLoaderLock(void*) {
    ULONG_PTR cookie = 0;
    const auto lock = WIN_FIND_NT_FUNCTION(NtDll(), LdrLockLoaderLock);
    const auto unlock = WIN_FIND_NT_FUNCTION(NtDll(), LdrUnlockLoaderLock);
    if (lock(0, nullptr, &cookie) != 0) {
        return 1;
    }
    unlock(0, cookie);
    return 0;
}

// A failing thread gives up every hold it has, so that another thread can take the lock.
TEST(NtInternals, LoaderLockOwnerAndGivingItUp) {
    const auto lock = WIN_FIND_NT_FUNCTION(NtDll(), LdrLockLoaderLock);
    ASSERT_NE(lock, nullptr);
    ASSERT_NE(WIN_FIND_NT_FUNCTION(NtDll(), LdrUnlockLoaderLock), nullptr);
    ASSERT_EQ(win::LoaderLockOwner(), 0u);
    EXPECT_FALSE(win::GiveUpLoaderLock());

    ULONG_PTR cookie = 0;
    ASSERT_EQ(lock(0, nullptr, &cookie), 0);
    ASSERT_EQ(lock(0, nullptr, &cookie), 0);
    EXPECT_EQ(win::LoaderLockOwner(), ::GetCurrentThreadId());
    EXPECT_TRUE(win::GiveUpLoaderLock());
    EXPECT_EQ(win::LoaderLockOwner(), 0u);

    // A new thread's start takes the lock too.
    const win::ScopedKernelHandle other(
        ::CreateThread(nullptr, 0, TakeAndLeaveTheLoaderLock, nullptr, 0, nullptr));
    ASSERT_TRUE(other);
    ASSERT_EQ(::WaitForSingleObject(other.get(), 10000), WAIT_OBJECT_0);
    DWORD code = 2;
    ::GetExitCodeThread(other.get(), &code);
    EXPECT_EQ(code, 0u);
}

} // namespace
