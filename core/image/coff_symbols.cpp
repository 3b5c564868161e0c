#include "core/image/coff_symbols.h"

#include "core/byte_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>

namespace core {
namespace {

constexpr std::size_t kSymbolSize = 18;
constexpr std::uint8_t kClassExternal = 2;
constexpr std::uint8_t kClassStatic = 3;
constexpr std::uint16_t kDerivedFunction = 2; // DT_FCN in the type's derived-type bits

// The mangled names the demangler takes as names rather than as types: "_Z..." and the
// "_GLOBAL_" constructor and destructor names.
bool IsMangledName(std::string_view name) noexcept {
    if (name.starts_with("_Z")) {
        return true;
    }
    return name.size() > 10 && name.starts_with("_GLOBAL_") &&
           (name[8] == '.' || name[8] == '_' || name[8] == '$') &&
           (name[9] == 'D' || name[9] == 'I') && name[10] == '_';
}

std::string Demangle(std::string_view mangled) {
    if (!IsMangledName(mangled)) {
        return {};
    }
    const std::string text(mangled);
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> result(
        abi::__cxa_demangle(text.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && result ? std::string(result.get()) : std::string();
}

} // namespace

std::vector<CoffSymbol> ReadCoffSymbols(const PeImage& image) {
    std::vector<CoffSymbol> symbols;
    const auto table = image.SymbolTable();
    for (std::size_t offset = 0; offset + kSymbolSize <= table.size();) {
        ByteReader record(table.subspan(offset, kSymbolSize));
        CoffSymbol symbol;
        const auto shortName = record.Bytes(8);
        if (shortName[0] == 0 && shortName[1] == 0 && shortName[2] == 0 && shortName[3] == 0) {
            ByteReader longName(shortName, 4);
            symbol.name = image.StringAt(longName.U32()).value_or(std::string_view());
        } else {
            const auto* chars = reinterpret_cast<const char*>(shortName.data());
            symbol.name = std::string_view(
                chars, static_cast<std::size_t>(std::find(chars, chars + 8, '\0') - chars));
        }
        symbol.value = record.U32();
        symbol.section = static_cast<std::int16_t>(record.U16());
        symbol.type = record.U16();
        symbol.storageClass = record.U8();
        symbol.auxCount = record.U8();
        symbols.push_back(symbol);
        offset += kSymbolSize * (1 + std::size_t{symbol.auxCount});
    }
    return symbols;
}

bool IsFunctionSymbol(const CoffSymbol& symbol, const PeImage& image) noexcept {
    const auto& sections = image.Sections();
    if (symbol.section < 1 || static_cast<std::size_t>(symbol.section) > sections.size() ||
        !sections[symbol.section - 1].IsCode() || symbol.name.empty()) {
        return false;
    }
    if (symbol.storageClass == kClassExternal) {
        return true;
    }
    return symbol.storageClass == kClassStatic && ((symbol.type >> 4) & 3) == kDerivedFunction;
}

FunctionTable FunctionTable::Read(const PeImage& image) {
    struct Candidate {
        FunctionSymbol function;
        std::uint32_t sectionEnd;
        std::size_t order;
    };
    std::vector<Candidate> candidates;
    // Where code of one function cannot continue: the start of every symbol in a code section,
    // functions or not. Section symbols mark where each object file's code begins, so a function
    // ends there even when the code after it has no symbol of its own.
    std::vector<std::uint32_t> marks;
    const std::vector<CoffSymbol> symbols = ReadCoffSymbols(image);
    for (const CoffSymbol& symbol : symbols) {
        const auto& sections = image.Sections();
        if (symbol.section < 1 || static_cast<std::size_t>(symbol.section) > sections.size()) {
            continue;
        }
        const PeSection& section = sections[symbol.section - 1];
        // A symbol beyond its section's end (or wrapping the address space) marks nothing.
        if (!section.IsCode() || symbol.value >= section.Extent() ||
            section.virtualAddress > UINT32_MAX - section.Extent()) {
            continue;
        }
        const std::uint32_t rva = section.virtualAddress + symbol.value;
        marks.push_back(rva);
        if (!IsFunctionSymbol(symbol, image)) {
            continue;
        }
        Candidate candidate;
        candidate.function.rva = rva;
        candidate.function.name = symbol.name;
        candidate.function.external = symbol.storageClass == kClassExternal;
        candidate.sectionEnd = section.virtualAddress + section.Extent();
        candidate.order = candidates.size();
        candidates.push_back(candidate);
    }
    std::sort(marks.begin(), marks.end());
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.function.rva != b.function.rva) {
            return a.function.rva < b.function.rva;
        }
        if (a.function.external != b.function.external) {
            return a.function.external;
        }
        return a.order < b.order;
    });

    FunctionTable table;
    table.functions_.reserve(candidates.size());
    for (const Candidate& candidate : candidates) {
        FunctionSymbol function = candidate.function;
        std::uint32_t end = candidate.sectionEnd;
        const auto next = std::upper_bound(marks.begin(), marks.end(), function.rva);
        if (next != marks.end()) {
            end = std::min(end, *next);
        }
        function.size = end - function.rva;
        table.functions_.push_back(function);
    }
    return table;
}

const FunctionSymbol* FunctionTable::Find(std::uint32_t rva) const noexcept {
    auto it = std::upper_bound(
        functions_.begin(), functions_.end(), rva,
        [](std::uint32_t value, const FunctionSymbol& function) { return value < function.rva; });
    if (it == functions_.begin()) {
        return nullptr;
    }
    --it;
    while (it != functions_.begin() && (it - 1)->rva == it->rva) {
        --it;
    }
    return rva - it->rva < it->size ? &*it : nullptr;
}

std::string DisplaySymbolName(std::string_view name, bool leadingUnderscore) {
    // The rules of the binary utilities' demangling, so that names read as their tools show them.
    const bool skipLead = leadingUnderscore && name.starts_with('_');
    const std::string_view stored = skipLead ? name.substr(1) : name;
    const std::size_t dots = std::min(stored.find_first_not_of(".$"), stored.size());
    const std::string_view rest = stored.substr(dots);
    const std::size_t at = std::min(rest.find('@'), rest.size());
    const std::string demangled = Demangle(rest.substr(0, at));
    if (demangled.empty()) {
        // "_" alone would come out empty, which reads as no name at all.
        return std::string(skipLead && !stored.empty() ? stored : name);
    }
    std::string result(stored.substr(0, dots));
    result += demangled;
    result += rest.substr(at);
    return result;
}

std::string_view WithoutStdcallSuffix(std::string_view name) noexcept {
    const std::size_t at = name.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == name.size() ||
        name.find_first_not_of("0123456789", at + 1) != std::string_view::npos) {
        return name;
    }
    return name.substr(0, at);
}

} // namespace core
