// The modules loaded in this process as the crash reporter sees them: the loader's list walked
// in place (nt_internals.h), the module that holds an address, whether an address lies in a
// module's code, and the modules' call-frame tables. Nothing here takes the loader lock, which
// a failing thread may hold (GetModuleHandleW, GetModuleFileNameW and Toolhelp32 take it), and
// nothing allocates: the tables are built in address space reserved at install time. A list
// that changes meanwhile costs the guarded step that reads it.
#pragma once

#include "core/dwarf/dwarf_cfi.h"
#include "win/nt_internals.h"
#include "win/windows_api.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace win {

// Room for a module's file name as ModuleOf copies it.
inline constexpr std::size_t kModuleNameSize = 64;

// Calls `visit` with each entry of the loader's list, in load order, as long as it returns true.
template <typename Visit> void ForEachLoadedModule(Visit&& visit) {
    const LIST_ENTRY* head = LoaderListHead();
    std::size_t links = 0;
    for (const LIST_ENTRY* link = head->Flink; link != head && links < kMaxLoaderLinks;
         link = link->Flink, ++links) {
        if (!visit(*reinterpret_cast<const LoaderEntry*>(link))) {
            return;
        }
    }
}

// The entry of the module whose image holds `address`, or null.
const LoaderEntry* ModuleHolding(DWORD address);

// The module that holds `address`: its base, its size when asked for, and its file name copied
// into `name` (zero-terminated, cut to fit); false when no module holds it, `name` then empty.
bool ModuleOf(DWORD address, DWORD& base, std::span<char16_t> name, DWORD* size = nullptr);

// Reads bytes of this process: false, without reading, when any of them lies in memory that is
// not committed, not readable or a guard page. The bytes are then copied, so memory freed by
// another thread meanwhile faults: callers run in guarded steps.
bool ReadOwnMemory(DWORD address, std::span<std::uint8_t> out);

// Whether the section of `module` that holds `rva` is code, read from its mapped headers.
bool InCodeSection(const LoaderEntry& module, DWORD rva);

// At install time: reserves the address space of the call-frame tables, which the first lookup
// builds (allocating nothing) for the modules loaded by then.
void ReserveCallFrameTables();

// The call-frame table of the module that holds `address`, or null: no module holds it, it has
// no call-frame information, or it was loaded after the first lookup.
const core::CfiTable* CallFrameTableHolding(DWORD address);

} // namespace win
