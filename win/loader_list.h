// The loader's list of this process's modules, read in place from the process environment
// block: it takes no loader lock, which a failing thread may hold (GetModuleFileNameW would).
// The layouts are the 32-bit system's.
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

// The head of the list in load order; each link is a LoaderEntry's first field.
inline const LIST_ENTRY* LoaderListHead() noexcept {
    DWORD peb = 0;
    __asm__ volatile("movl %%fs:0x30, %0" : "=r"(peb));
    const DWORD loader = *reinterpret_cast<const DWORD*>(peb + 0x0c);
    return reinterpret_cast<const LIST_ENTRY*>(loader + 0x0c);
}

} // namespace win
