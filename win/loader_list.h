// The loader's list of this process's modules and the owner of its lock, read in place from the
// process environment block: this takes no loader lock, which a failing thread may hold
// (GetModuleFileNameW would). The layouts are the 32-bit system's.
#pragma once

#include "win/windows_api.h"

#include <cstddef>

namespace win {

// A list damaged into a cycle ends after this many links.
inline constexpr std::size_t kMaxLoaderLinks = 4096;

struct LoaderString {
    USHORT length; // in bytes
    USHORT maximumLength;
    const wchar_t* buffer;
};

// An entry of the list in load order.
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

inline DWORD ProcessEnvironmentBlock() noexcept {
    DWORD peb = 0;
    __asm__ volatile("movl %%fs:0x30, %0" : "=r"(peb));
    return peb;
}

// The head of the list in load order; each link is a LoaderEntry's first field.
inline const LIST_ENTRY* LoaderListHead() noexcept {
    const DWORD loader = *reinterpret_cast<const DWORD*>(ProcessEnvironmentBlock() + 0x0c);
    return reinterpret_cast<const LIST_ENTRY*>(loader + 0x0c);
}

// The process heap that GetProcessHeap returns, and the system's own calls allocate from.
inline HANDLE* ProcessHeapSlot() noexcept {
    return reinterpret_cast<HANDLE*>(ProcessEnvironmentBlock() + 0x18);
}

inline CRITICAL_SECTION* LoaderLock() noexcept {
    return *reinterpret_cast<CRITICAL_SECTION* const*>(ProcessEnvironmentBlock() + 0xa0);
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

} // namespace win
