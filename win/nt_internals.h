// The one door to what the system offers below its documented headers: the thread and process
// environment blocks and the loader's list and lock as the 32-bit system lays them out, and the
// types of the exports that the import library's headers do not declare. Read in place, these
// take no loader lock, which a failing thread may hold.
#pragma once

#include "win/system_library.h"
#include "win/windows_api.h"

#include <cstddef>

namespace win {

// Offsets in the thread block, the process block and the loader's data.
inline constexpr DWORD kThreadStackBase = 0x04;
inline constexpr DWORD kThreadProcessBlock = 0x30;
inline constexpr DWORD kProcessLoaderData = 0x0c;
inline constexpr DWORD kProcessHeap = 0x18;
inline constexpr DWORD kProcessLoaderLock = 0xa0;
inline constexpr DWORD kLoaderInLoadOrder = 0x0c;

// A list damaged into a cycle ends after this many links.
inline constexpr std::size_t kMaxLoaderLinks = 4096;

// A counted string, as the loader's entries and the thread queries hold text.
struct LoaderString {
    USHORT length; // in bytes
    USHORT maximumLength;
    const wchar_t* buffer;
};

// An entry of the loader's list in load order.
struct LoaderEntry {
    LIST_ENTRY inLoadOrder;
    LIST_ENTRY inMemoryOrder;
    LIST_ENTRY inInitializationOrder;
    DWORD base;
    DWORD entryPoint;
    DWORD size;
    LoaderString fullName;
    LoaderString baseName;
};

// A 32-bit field of the calling thread's thread block (the fs segment on x86). Not mingw's
// __readfsdword, which GCC takes for a read outside an array.
template <DWORD Offset> DWORD ThreadBlockField() noexcept {
    DWORD value;
    __asm__ volatile("movl %%fs:%c1, %0" : "=r"(value) : "i"(Offset));
    return value;
}

inline DWORD ProcessEnvironmentBlock() noexcept {
    return ThreadBlockField<kThreadProcessBlock>();
}

// The top of the calling thread's stack.
inline DWORD CurrentStackBase() noexcept {
    return ThreadBlockField<kThreadStackBase>();
}

// The head of the list in load order; each link is a LoaderEntry's first field.
inline const LIST_ENTRY* LoaderListHead() noexcept {
    const DWORD loader =
        *reinterpret_cast<const DWORD*>(ProcessEnvironmentBlock() + kProcessLoaderData);
    return reinterpret_cast<const LIST_ENTRY*>(loader + kLoaderInLoadOrder);
}

// The process heap that GetProcessHeap returns, and the system's own calls allocate from.
inline HANDLE* ProcessHeapSlot() noexcept {
    return reinterpret_cast<HANDLE*>(ProcessEnvironmentBlock() + kProcessHeap);
}

inline CRITICAL_SECTION* LoaderLock() noexcept {
    return *reinterpret_cast<CRITICAL_SECTION* const*>(ProcessEnvironmentBlock() +
                                                       kProcessLoaderLock);
}

// The id of the thread that holds the loader's lock, 0 when none does. Loading a DLL takes it,
// and so does a process's first window, which loads the display driver under Wine.
inline DWORD LoaderLockOwner() noexcept {
    const CRITICAL_SECTION* lock = LoaderLock();
    if (lock == nullptr) {
        return 0;
    }
    const auto owner = *static_cast<const volatile HANDLE*>(&lock->OwningThread);
    return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(owner));
}

// Gives back every hold of the calling thread on the loader's lock; true when it held any.
// Only for a thread that will never run on: the loader may be amid loading a module.
inline bool GiveUpLoaderLock() noexcept {
    const DWORD self = ::GetCurrentThreadId();
    bool held = false;
    for (int hold = 0; hold < 256 && LoaderLockOwner() == self; ++hold) {
        ::LeaveCriticalSection(LoaderLock());
        held = true;
    }
    return held;
}

// NtQueryInformationThread's classes used here, and what the first one gives.
inline constexpr int kThreadBasicInformation = 0;
inline constexpr int kThreadNameInformation = 38;

struct ThreadBasicInformation {
    LONG exitStatus;
    void* tebBaseAddress;
    void* uniqueProcess;
    void* uniqueThread;
    ULONG_PTR affinityMask;
    LONG priority;
    LONG basePriority;
};

// NtQuerySystemInformation's class for the processes and their threads (core/system/
// process_list.h reads what it gives), and the status asking for a larger buffer.
inline constexpr int kSystemProcessInformation = 5;
inline constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// GetProcessUserModeExceptionPolicy's flag for failures inside window procedures.
inline constexpr DWORD kProcessCallbackFilterEnabled = 0x1;

// Declarations only, never defined: the exports' types, for WIN_FIND_NT_FUNCTION.
namespace nt {

// ntdll
LONG NTAPI NtContinue(CONTEXT* context, BOOLEAN testAlert);
LONG NTAPI NtQueryInformationThread(HANDLE thread, int infoClass, void* info, ULONG size,
                                    ULONG* returned);
LONG NTAPI NtQuerySystemInformation(int infoClass, void* info, ULONG size, ULONG* returned);
LONG WINAPI RtlGetVersion(OSVERSIONINFOEXW* info);
const char* CDECL wine_get_version(); // only under Wine
LONG NTAPI LdrLockLoaderLock(ULONG flags, ULONG* state, ULONG_PTR* cookie);
LONG NTAPI LdrUnlockLoaderLock(ULONG flags, ULONG_PTR cookie);

// kernel32
BOOL WINAPI GetProcessUserModeExceptionPolicy(LPDWORD flags);
BOOL WINAPI SetProcessUserModeExceptionPolicy(DWORD flags);

} // namespace nt

} // namespace win

// The export `function` of `module`, typed by its declaration in win::nt:
// WIN_FIND_NT_FUNCTION(ntdll, NtContinue).
#define WIN_FIND_NT_FUNCTION(module, function)                                                     \
    ::win::FindFunction<decltype(&::win::nt::function)>((module), #function)
