// Names, units and lines for the code addresses of a bug report, read from the modules of the
// running process: the executable's own file for its functions and lines, a loaded DLL's
// exports for the rest. Used by the thread computing the sections only; everything here
// allocates, so each use runs in a guarded step, and nothing is read before the first failure
// (start-up only maps the file).
#pragma once

#include "core/image/coff_symbols.h"
#include "core/stack/symbolizer.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace crash {

// Notes where the executable is loaded and maps its file at `path`, reading none of it. At
// install time.
void NoteExecutableForSymbols(const wchar_t* path, std::uint32_t base);

// Reads the executable's symbol tables if they have not been read yet. After a failure, before
// any other thread's registers are read: under Wine that read can hold every request to the
// Wine server for tens of ms, and a first read of the tables made after it waited as long
// (docs/platform.md).
void ReadExecutableSymbols();

// When the executable's symbol tables were first read after a failure, as performance-counter
// values (0 when not yet), for the benchmark.
struct SymbolsReadTimes {
    std::int64_t begun;
    std::int64_t done;
};
SymbolsReadTimes ExecutableSymbolsReadTimes();

// The module-relative address `rva` of the module loaded at `base` with `size` bytes, described
// as the call-stack entries it shows, innermost first (a function inlined there before the one
// the code lies in); none when the module tells nothing.
void DescribeCode(std::uint32_t base, std::uint32_t size, std::uint32_t rva,
                  std::vector<core::SymbolInfo>& entries);

// The function of the executable that holds `rva` (module-relative), with its start and size;
// nothing for an address elsewhere or without a function symbol.
std::optional<core::FunctionSymbol> ExecutableFunction(std::uint32_t base, std::uint32_t rva);

} // namespace crash
