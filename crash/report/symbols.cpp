#include "crash/report/symbols.h"

#include "win/mapped_file.h"
#include "win/module_path.h"
#include "win/wide.h"
#include "win/windows_api.h"

#include <array>
#include <memory>
#include <span>

namespace crash {
namespace {

struct Loaded {
    std::uint32_t base = 0;
    std::unique_ptr<core::Symbolizer> symbolizer;
};

struct Symbols {
    const wchar_t* executablePath = L"";
    std::uint32_t executableBase = 0;
    bool executableTried = false;
    win::MappedFile executableFile;
    std::unique_ptr<core::Symbolizer> executable;
    std::array<Loaded, 64> dlls{}; // the modules a report's stacks touch are few
    std::size_t dllCount = 0;
};

Symbols& Table() {
    static Symbols symbols;
    return symbols;
}

const core::Symbolizer* ExecutableSymbolizer() {
    Symbols& s = Table();
    if (!s.executableTried) {
        s.executableTried = true;
        // Mapped until the process ends, which follows the report soon.
        // A path of MAX_PATH characters or more opens only in the extended-length form.
        const std::u16string path = win::ExtendedLengthPath(win::Utf16View(s.executablePath));
        s.executableFile = win::MapFileForReading(win::Wide(path), 0x40000000);
        const auto bytes = s.executableFile.Bytes();
        if (!bytes.empty()) {
            s.executable = std::make_unique<core::Symbolizer>(bytes, core::PeLayout::File);
        }
    }
    return s.executable.get();
}

const core::Symbolizer* LoadedSymbolizer(std::uint32_t base, std::uint32_t size) {
    Symbols& s = Table();
    for (std::size_t i = 0; i < s.dllCount; ++i) {
        if (s.dlls[i].base == base) {
            return s.dlls[i].symbolizer.get();
        }
    }
    if (s.dllCount == s.dlls.size()) {
        return nullptr;
    }
    // The module's image as the loader mapped it; a page it left unreadable costs the guarded
    // step that reads it.
    auto symbolizer = std::make_unique<core::Symbolizer>(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(base), size),
        core::PeLayout::Loaded);
    Loaded& entry = s.dlls[s.dllCount++];
    entry.base = base;
    entry.symbolizer = std::move(symbolizer);
    return entry.symbolizer.get();
}

} // namespace

void NoteExecutableForSymbols(const wchar_t* path, std::uint32_t base) {
    Table().executablePath = path;
    Table().executableBase = base;
}

// A C++ exception (memory running out, most likely) must not leave these functions: on the
// reporter's threads nothing above would catch it, and std::terminate would end the report.
void DescribeCode(std::uint32_t base, std::uint32_t size, std::uint32_t rva,
                  std::vector<core::SymbolInfo>& entries) {
    try {
        entries.clear();
        const core::Symbolizer* symbolizer =
            base == Table().executableBase ? ExecutableSymbolizer() : LoadedSymbolizer(base, size);
        if (symbolizer != nullptr) {
            symbolizer->DescribeChain(rva, entries);
        }
    } catch (...) {
        entries.clear();
    }
}

std::optional<core::FunctionSymbol> ExecutableFunction(std::uint32_t base, std::uint32_t rva) {
    if (base != Table().executableBase) {
        return std::nullopt;
    }
    const core::Symbolizer* symbolizer = nullptr;
    try {
        symbolizer = ExecutableSymbolizer();
    } catch (...) {
        return std::nullopt;
    }
    const core::FunctionSymbol* function =
        symbolizer != nullptr ? symbolizer->Functions().Find(rva) : nullptr;
    if (function == nullptr || function->size == 0) {
        return std::nullopt;
    }
    return *function;
}

} // namespace crash
