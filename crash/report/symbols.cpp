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
    std::uint32_t executableBase = 0;
    bool executableTried = false;
    win::MappedFile executableFile;
    std::unique_ptr<core::Symbolizer> executable;
    std::array<Loaded, 64> dlls{}; // the modules a report's stacks touch are few
    std::size_t dllCount = 0;
    SymbolsReadTimes readTimes{};
};

Symbols& Table() {
    static Symbols symbols;
    return symbols;
}

const core::Symbolizer* ExecutableSymbolizer() {
    Symbols& s = Table();
    if (!s.executableTried) {
        s.executableTried = true;
        LARGE_INTEGER begun{};
        ::QueryPerformanceCounter(&begun);
        const auto bytes = s.executableFile.Bytes();
        if (!bytes.empty()) {
            s.executable = std::make_unique<core::Symbolizer>(bytes, core::PeLayout::File);
        }
        LARGE_INTEGER done{};
        ::QueryPerformanceCounter(&done);
        s.readTimes = {begun.QuadPart, done.QuadPart};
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

SymbolsReadTimes ExecutableSymbolsReadTimes() {
    return Table().readTimes;
}

void NoteExecutableForSymbols(const wchar_t* path, std::uint32_t base) {
    Symbols& s = Table();
    s.executableBase = base;
    // Mapped now, though read only after a failure: under Wine an open made while the box's
    // thread sets up the display took 10 to 30 ms instead of 0.3. Mapping touches no page, so
    // a run without a failure pays only the open. The view lasts until the process ends.
    // A path of MAX_PATH characters or more opens only in the extended-length form.
    const std::u16string extended = win::ExtendedLengthPath(win::Utf16View(path));
    s.executableFile = win::MapFileForReading(win::Wide(extended), 0x40000000);
}

// A C++ exception (memory running out, most likely) must not leave these functions: on the
// reporter's threads nothing above would catch it, and std::terminate would end the report.
void ReadExecutableSymbols() {
    try {
        ExecutableSymbolizer();
    } catch (...) {
    }
}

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
