// The loaded modules as the crash reporter reads them from the loader's list, against what the
// system says by its own routes: Toolhelp32's module list, the protection of each section's
// pages, and this program's own code and stack.
#include "win/loaded_modules.h"

#include "core/image/pe_image.h"
#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct Listed {
    DWORD base = 0;
    DWORD size = 0;
    std::wstring name, path;
};

std::wstring Lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return text;
}

// File names compare without case, as the system's do.
bool operator==(const Listed& a, const Listed& b) {
    return std::tie(a.base, a.size) == std::tie(b.base, b.size) && Lower(a.name) == Lower(b.name) &&
           Lower(a.path) == Lower(b.path);
}

std::ostream& operator<<(std::ostream& out, const Listed& module) {
    char numbers[32];
    std::snprintf(numbers, sizeof numbers, "%08lx+%lx ", module.base, module.size);
    out << numbers;
    for (const std::wstring* text : {&module.name, &module.path}) {
        for (const wchar_t c : *text) {
            out << (c < 0x80 ? static_cast<char>(c) : '?');
        }
        out << ' ';
    }
    return out;
}

std::wstring Text(const win::LoaderString& text) {
    return std::wstring(text.buffer, text.length / sizeof(wchar_t));
}

std::vector<Listed> ByBase(std::vector<Listed> modules) {
    std::sort(modules.begin(), modules.end(),
              [](const Listed& a, const Listed& b) { return a.base < b.base; });
    return modules;
}

std::vector<Listed> ToolhelpModules() {
    HANDLE snapshot = INVALID_HANDLE_VALUE;
    // The system may ask for another try while the list changes.
    for (int attempt = 0; attempt < 10 && snapshot == INVALID_HANDLE_VALUE; ++attempt) {
        snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, ::GetCurrentProcessId());
        if (snapshot == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_BAD_LENGTH) {
            break;
        }
    }
    const win::ScopedFileHandle owned(snapshot);
    std::vector<Listed> modules;
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = owned && ::Module32FirstW(owned.get(), &entry); more;
         more = ::Module32NextW(owned.get(), &entry)) {
        modules.push_back({static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(entry.modBaseAddr)),
                           entry.modBaseSize, entry.szModule, entry.szExePath});
    }
    return modules;
}

DWORD Address(const void* pointer) {
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(pointer));
}

TEST(LoadedModules, TheLoadersListIsToolhelpsModuleList) {
    std::vector<Listed> walked;
    win::ForEachLoadedModule([&](const win::LoaderEntry& entry) {
        walked.push_back({entry.base, entry.size, Text(entry.baseName), Text(entry.fullName)});
        return true;
    });
    const std::vector<Listed> listed = ToolhelpModules();
    ASSERT_GE(listed.size(), 3u) << "the executable, ntdll and kernel32 at least";
    EXPECT_EQ(ByBase(walked), ByBase(listed));

    // The walk stops where its visitor says.
    std::size_t visited = 0;
    win::ForEachLoadedModule([&](const win::LoaderEntry&) { return ++visited < 2; });
    EXPECT_EQ(visited, 2u);
}

TEST(LoadedModules, ModuleOfAnAddress) {
    const HMODULE self = ::GetModuleHandleW(nullptr);
    const DWORD base = Address(self);
    const auto headers = core::PeImage::Parse({reinterpret_cast<const std::uint8_t*>(self), 4096},
                                              core::PeLayout::Loaded);
    ASSERT_TRUE(headers.has_value());
    const DWORD size = headers->SizeOfImage();
    wchar_t path[MAX_PATH];
    const std::wstring full(path, ::GetModuleFileNameW(self, path, MAX_PATH));
    const std::wstring file = Lower(full.substr(full.find_last_of(L'\\') + 1));
    const int local = 0;

    struct Case {
        const char* what;
        DWORD address;
        std::size_t room; // for the name, its zero included
        bool found;
        std::wstring name;
    };
    const Case cases[] = {
        {"its first byte", base, win::kModuleNameSize, true, file},
        {"its last byte", base + size - 1, win::kModuleNameSize, true, file},
        {"its code", Address(reinterpret_cast<const void*>(&ToolhelpModules)), win::kModuleNameSize,
         true, file},
        {"a name cut to its room", base, 4, true, file.substr(0, 3)},
        {"no room for a name", base, 0, true, L""},
        {"the stack", Address(&local), win::kModuleNameSize, false, L""},
        {"address 0", 0, win::kModuleNameSize, false, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char16_t> name(c.room, u'x');
        DWORD foundBase = 1, foundSize = 1;
        EXPECT_EQ(win::ModuleOf(c.address, foundBase, name, &foundSize), c.found);
        if (c.found) {
            EXPECT_EQ(foundBase, base);
            EXPECT_EQ(foundSize, size);
        }
        if (!name.empty()) {
            EXPECT_EQ(Lower(std::wstring(name.begin(), std::find(name.begin(), name.end(), u'\0'))),
                      c.name);
        }
        EXPECT_EQ(win::ModuleHolding(c.address) != nullptr, c.found);
    }
}

bool Executable(DWORD address) {
    MEMORY_BASIC_INFORMATION region{};
    ::VirtualQuery(reinterpret_cast<const void*>(std::uintptr_t{address}), &region, sizeof region);
    return (region.Protect & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                              PAGE_EXECUTE_WRITECOPY)) != 0;
}

// The section table's code sections are the ones the system maps executable.
TEST(LoadedModules, CodeSectionsAreTheExecutablePages) {
    std::size_t codeSections = 0;
    win::ForEachLoadedModule([&](const win::LoaderEntry& module) {
        SCOPED_TRACE((Listed{module.base, module.size, Text(module.baseName), {}}));
        const auto image = core::PeImage::Parse(
            {reinterpret_cast<const std::uint8_t*>(module.base), 4096}, core::PeLayout::Loaded);
        EXPECT_TRUE(image.has_value());
        if (!image) {
            return true;
        }
        EXPECT_FALSE(win::InCodeSection(module, 0)) << "the headers";
        EXPECT_FALSE(win::InCodeSection(module, module.size)) << "past the image";
        for (const core::PeSection& section : image->Sections()) {
            SCOPED_TRACE(std::string(section.name));
            if (section.Extent() == 0) {
                continue;
            }
            for (const DWORD rva :
                 {section.virtualAddress, section.virtualAddress + section.Extent() - 1}) {
                EXPECT_EQ(win::InCodeSection(module, rva), Executable(module.base + rva)) << rva;
            }
            codeSections += win::InCodeSection(module, section.virtualAddress) ? 1 : 0;
        }
        return true;
    });
    EXPECT_GE(codeSections, 3u);
}

__attribute__((noinline)) DWORD OwnCode() {
    return Address(__builtin_return_address(0));
}

// A table for every module loaded by the first lookup that carries call-frame information, and
// none for one loaded after it.
TEST(LoadedModules, CallFrameTablesOfTheModulesLoadedAtTheFirstLookup) {
    // A system DLL that this test program has not loaded yet, to load after the first lookup.
    const wchar_t* laterName = nullptr;
    for (const wchar_t* name : {L"version.dll", L"msimg32.dll", L"mpr.dll", L"winspool.drv"}) {
        if (::GetModuleHandleW(name) == nullptr) {
            laterName = name;
            break;
        }
    }
    ASSERT_NE(laterName, nullptr);
    win::ReserveCallFrameTables();
    const DWORD own = OwnCode();
    const core::CfiTable* table = win::CallFrameTableHolding(own);
    ASSERT_NE(table, nullptr);
    const core::CfiFde* fde = table->Find(own);
    ASSERT_NE(fde, nullptr);
    EXPECT_TRUE(fde->start <= own && own < fde->end);
    const int local = 0;
    EXPECT_EQ(win::CallFrameTableHolding(Address(&local)), nullptr);

    win::ForEachLoadedModule([&](const win::LoaderEntry& module) {
        SCOPED_TRACE((Listed{module.base, module.size, Text(module.baseName), {}}));
        const bool carries =
            core::FindLoadedEhFrame({reinterpret_cast<const std::uint8_t*>(module.base), 4096})
                .has_value();
        EXPECT_EQ(win::CallFrameTableHolding(module.base + module.size - 1) != nullptr, carries);
        return true;
    });

    const win::ScopedLibrary later(
        ::LoadLibraryExW(laterName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    ASSERT_TRUE(later);
    EXPECT_EQ(win::CallFrameTableHolding(Address(later.get())), nullptr);
}

} // namespace

// Four pages: readable, no access, readable, and a guard page; the rest of the 64 KiB only
// reserved. Each read either copies exactly the bytes there or reads nothing.
TEST(LoadedModules, OwnMemoryIsReadWhereItIsReadableAndNowhereElse) {
    constexpr DWORD kPage = 4096;
    auto* block =
        static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, 16 * kPage, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(block, nullptr);
    ASSERT_NE(::VirtualAlloc(block, 4 * kPage, MEM_COMMIT, PAGE_READWRITE), nullptr);
    for (DWORD i = 0; i < 4 * kPage; ++i) {
        block[i] = static_cast<std::uint8_t>(i * 7 + i / kPage);
    }
    DWORD old = 0;
    ASSERT_TRUE(::VirtualProtect(block + kPage, kPage, PAGE_NOACCESS, &old));
    ASSERT_TRUE(::VirtualProtect(block + 2 * kPage, kPage, PAGE_EXECUTE_READ, &old));
    ASSERT_TRUE(::VirtualProtect(block + 3 * kPage, kPage, PAGE_READWRITE | PAGE_GUARD, &old));
    const auto at = [&](DWORD offset) {
        return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(block) + offset);
    };
    const struct {
        const char* name;
        DWORD address;
        DWORD size;
        bool readable;
    } cases[] = {
        {"a whole readable page", at(0), kPage, true},
        {"the last byte before the page without access", at(kPage - 1), 1, true},
        {"into the page without access", at(kPage - 8), 16, false},
        {"inside the page without access", at(kPage + 100), 4, false},
        {"an executable page", at(2 * kPage + 10), 100, true},
        {"up to the guard page", at(2 * kPage), kPage, true},
        {"into the guard page", at(3 * kPage - 4), 8, false},
        {"reserved only", at(5 * kPage), 4, false},
        {"across the end of the address space", 0xFFFFFFF0u, 32, false},
        {"the null page", 0, 4, false},
        {"nothing at all", at(kPage + 10), 0, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> out(row.size, 0xEE);
        EXPECT_EQ(win::ReadOwnMemory(row.address, out), row.readable);
        if (row.readable) {
            EXPECT_EQ(0, std::memcmp(out.data(),
                                     reinterpret_cast<const void*>(
                                         static_cast<std::uintptr_t>(row.address)),
                                     row.size));
        } else {
            EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), static_cast<long>(row.size));
        }
    }
    // The guard page is still one: nothing touched it.
    MEMORY_BASIC_INFORMATION region{};
    ASSERT_NE(::VirtualQuery(block + 3 * kPage, &region, sizeof(region)), 0u);
    EXPECT_NE(region.Protect & PAGE_GUARD, 0u);
    ::VirtualFree(block, 0, MEM_RELEASE);
}
