#include "win/loaded_modules.h"

#include "core/image/pe_image.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>

namespace win {
namespace {

constexpr DWORD kPage = 4096;

// Whether [address, address + size) is committed and readable, so that reading it in place
// cannot fault.
bool Readable(DWORD address, DWORD size) {
    const DWORD end = address + size;
    while (address < end) {
        MEMORY_BASIC_INFORMATION region{};
        if (::VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof(region)) == 0 ||
            region.State != MEM_COMMIT || (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0 ||
            region.RegionSize == 0) {
            return false;
        }
        address = reinterpret_cast<DWORD>(region.BaseAddress) + region.RegionSize;
    }
    return true;
}

// The module's mapped headers in place, through its section table as far as that is readable;
// empty when its first page is not readable. Read in place rather than copied: this runs for
// every candidate return address of a walk, on a stack that may be nearly used up.
std::span<const std::uint8_t> MappedHeaders(const LoaderEntry& module) {
    const DWORD first = std::min(module.size, kPage);
    if (first == 0 || !Readable(module.base, first)) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(module.base);
    const std::optional<core::PeHeaders> headers = core::ReadPeHeaders({bytes, first});
    if (!headers) {
        return {bytes, first};
    }
    const std::size_t end = headers->SectionTableEnd();
    if (end <= first || end > module.size || !Readable(module.base + first, end - first)) {
        return {bytes, first};
    }
    return {bytes, end};
}

/*
 * The call-frame tables of the loaded modules, built at the first lookup (after a failure, on
 * the thread that computes the report) from their mapped images. Building them at install would
 * cost every run without a failure the pages of every module's .eh_frame; after a failure the
 * heap may be exhausted, corrupt or locked by the failing thread. So install only reserves
 * address space for the FDEs, and the build commits it, reads headers and sections in place
 * and sorts within that storage: no heap. Modules loaded by the first lookup all get tables, as
 * far as the storage goes; a module without one is walked by the frame pointer or the stack.
 */
struct ModuleCfi {
    DWORD base = 0;
    DWORD size = 0;
    core::CfiTable table;
};
constexpr std::size_t kMaxCfiModules = 64;
constinit std::array<ModuleCfi, kMaxCfiModules> gModuleCfi;
// Published after each table is complete, so a walk on another thread meanwhile (or after a
// failure cut the build short) uses the finished ones.
std::atomic<std::size_t> gModuleCfiCount{0};
std::atomic<bool> gModuleCfiClaimed{false};
// An FDE takes at least 16 bytes of .eh_frame as GCC writes it (12 as a CfiFde): the launcher
// under Wine 8 loads about 1 MB of .eh_frame, so this holds several times that.
constexpr std::size_t kCfiStorageBytes = 4 * 1024 * 1024;
core::CfiFde* gCfiStorage = nullptr; // reserved, not committed, until the first lookup

// Builds the module's table into `storage`; returns how many FDEs it took.
std::size_t BuildModuleCfi(const LoaderEntry& entry, std::span<core::CfiFde> storage) {
    const std::span<const std::uint8_t> headers = MappedHeaders(entry);
    if (headers.size() < kPage) {
        return 0;
    }
    // The first page: GNU ld's section tables end well inside it.
    const std::optional<core::PeSection> frames = core::FindLoadedEhFrame(headers.first(kPage));
    if (!frames || frames->virtualAddress >= entry.size) {
        return 0;
    }
    const DWORD size = std::min<DWORD>(frames->Extent(), entry.size - frames->virtualAddress);
    const DWORD address = entry.base + frames->virtualAddress;
    if (size == 0 || !Readable(address, size)) {
        return 0;
    }
    ModuleCfi& module = gModuleCfi[gModuleCfiCount.load(std::memory_order_relaxed)];
    module.table = core::CfiTable::BuildInto({reinterpret_cast<const std::uint8_t*>(address), size},
                                             address, storage);
    if (module.table.Fdes().empty()) {
        return 0;
    }
    module.base = entry.base;
    module.size = entry.size;
    gModuleCfiCount.fetch_add(1, std::memory_order_release);
    return module.table.Fdes().size();
}

void BuildLoadedModulesCfi() {
    if (gCfiStorage == nullptr ||
        ::VirtualAlloc(gCfiStorage, kCfiStorageBytes, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        return;
    }
    std::span<core::CfiFde> storage(gCfiStorage, kCfiStorageBytes / sizeof(core::CfiFde));
    ForEachLoadedModule([&](const LoaderEntry& entry) {
        storage = storage.subspan(BuildModuleCfi(entry, storage));
        return !storage.empty() && gModuleCfiCount.load(std::memory_order_relaxed) < kMaxCfiModules;
    });
}

} // namespace

const LoaderEntry* ModuleHolding(DWORD address) {
    const LoaderEntry* holding = nullptr;
    ForEachLoadedModule([&](const LoaderEntry& entry) {
        if (address >= entry.base && address - entry.base < entry.size) {
            holding = &entry;
        }
        return holding == nullptr;
    });
    return holding;
}

bool ModuleOf(DWORD address, DWORD& base, std::span<char16_t> name, DWORD* size) {
    const LoaderEntry* entry = ModuleHolding(address);
    if (entry == nullptr) {
        if (!name.empty()) {
            name[0] = u'\0';
        }
        return false;
    }
    base = entry->base;
    if (size != nullptr) {
        *size = entry->size;
    }
    if (name.empty()) {
        return true;
    }
    std::size_t length = entry->baseName.length / sizeof(wchar_t);
    length = std::min(length, name.size() - 1);
    for (std::size_t i = 0; i < length; ++i) {
        name[i] = static_cast<char16_t>(entry->baseName.buffer[i]);
    }
    name[length] = u'\0';
    return true;
}

bool ReadOwnMemory(DWORD address, std::span<std::uint8_t> out) {
    // Not ReadProcessMemory: under Wine every call is a request to the server, which the box's
    // thread keeps busy while the report is composed. VirtualQuery of this process is answered
    // in the process.
    constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY |
                                PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    const std::uint64_t end = std::uint64_t{address} + out.size();
    if (end > 0x100000000ULL) {
        return false;
    }
    for (std::uint64_t at = address; at < end;) {
        MEMORY_BASIC_INFORMATION region{};
        if (::VirtualQuery(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(at)), &region,
                           sizeof(region)) == 0 ||
            region.State != MEM_COMMIT || (region.Protect & kReadable) == 0 ||
            (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) {
            return false;
        }
        at = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    }
    // Memory freed by another thread since is a fault in the caller's guarded step.
    std::memcpy(out.data(), reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)),
                out.size());
    return true;
}

bool InCodeSection(const LoaderEntry& module, DWORD rva) {
    const std::span<const std::uint8_t> headers = MappedHeaders(module);
    const std::optional<core::PeHeaders> pe = core::ReadPeHeaders(headers);
    if (!pe) {
        return false;
    }
    for (std::size_t i = 0; i < pe->sectionCount && i < core::kMaxPeSections; ++i) {
        const std::optional<core::PeSection> section = core::ReadSectionHeader(headers, *pe, i);
        if (!section) {
            return false;
        }
        if (section->Contains(rva)) {
            return section->IsCode();
        }
    }
    return false;
}

void ReserveCallFrameTables() {
    // Address space only: committing and filling it waits for the first lookup.
    if (gCfiStorage == nullptr) {
        gCfiStorage = static_cast<core::CfiFde*>(
            ::VirtualAlloc(nullptr, kCfiStorageBytes, MEM_RESERVE, PAGE_READWRITE));
    }
}

const core::CfiTable* CallFrameTableHolding(DWORD address) {
    // The first lookup after install builds the tables; a lookup on another thread meanwhile
    // finds those built so far rather than waiting.
    if (gCfiStorage != nullptr && !gModuleCfiClaimed.exchange(true, std::memory_order_acq_rel)) {
        BuildLoadedModulesCfi();
    }
    const LoaderEntry* entry = ModuleHolding(address);
    if (entry == nullptr) {
        return nullptr;
    }
    const std::size_t count = gModuleCfiCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
        if (gModuleCfi[i].base == entry->base && gModuleCfi[i].size == entry->size) {
            return &gModuleCfi[i].table;
        }
    }
    return nullptr;
}

} // namespace win
