#include "crash/report/disassembly_section.h"

#include "core/report/settings.h"
#include "core/x86/disassembly.h"
#include "core/x86/x86_decoder.h"
#include "crash/report/symbols.h"
#include "win/loaded_modules.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

namespace crash {
namespace {

// The code read for decoding: a whole function, cut at this size.
std::array<std::uint8_t, 64 * 1024> gCode;

// Room for the section's lines.
constexpr std::size_t kLinesSize = 4 * 1024;

} // namespace

void WriteDisassemblySection(core::TextWriter& out, DWORD address, bool withSymbols) {
    const unsigned limit = static_cast<unsigned>(std::max(1, core::IntegerSetting(u"LimitDisAsm")));
    std::array<char, kLinesSize> lines{};
    DWORD base = 0, size = 0;
    std::array<char16_t, win::kModuleNameSize> name{};
    std::optional<core::FunctionSymbol> function;
    if (withSymbols && win::ModuleOf(address, base, name, &size)) {
        function = ExecutableFunction(base, address - base);
    }
    if (function) {
        // The whole function, cut at the buffer's size (from its start, to keep the decoding in
        // step with the instructions).
        const DWORD start = base + function->rva;
        const std::size_t length = std::min<std::size_t>(function->size, gCode.size());
        if (address - start < length &&
            win::ReadOwnMemory(start, std::span(gCode.data(), length))) {
            const std::size_t written = core::WriteDisassembly(
                std::span<const std::uint8_t>(gCode.data(), length), start, address, limit, lines);
            if (written > 0) {
                out.Append(std::string_view(lines.data(), written));
                return;
            }
        }
    }
    // No function known: decode from the farthest start (within a bound) before the address
    // whose instructions run into the address itself, else from the address.
    constexpr DWORD kBefore = 32;
    DWORD after = 96; // room for the lines after the failure line
    while (after > 0 && !win::ReadOwnMemory(address, std::span(gCode.data(), after))) {
        after /= 2;
    }
    if (after == 0) {
        out.Append(">> the code at the failure address cannot be read");
        return;
    }
    DWORD back = kBefore;
    for (; back > 0; --back) {
        if (address < back ||
            !win::ReadOwnMemory(address - back, std::span(gCode.data(), back + after))) {
            continue;
        }
        DWORD at = 0;
        while (at < back) {
            const core::X86Instruction instruction =
                core::DecodeX86(std::span<const std::uint8_t>(gCode.data() + at, back + after - at),
                                address - back + at, std::span<char>(lines.data(), lines.size()));
            at += std::max<DWORD>(1, instruction.length);
        }
        if (at == back) {
            break;
        }
    }
    if (back == 0 && !win::ReadOwnMemory(address, std::span(gCode.data(), after))) {
        out.Append(">> the code at the failure address cannot be read");
        return;
    }
    const std::size_t written =
        core::WriteDisassembly(std::span<const std::uint8_t>(gCode.data(), back + after),
                               address - back, address, limit, lines);
    if (written == 0) {
        out.Append(">> the code at the failure address cannot be decoded");
        return;
    }
    out.Append(">> the failing function's extent is not known: decoded from ");
    if (back > 0) {
        out.AppendDecimal(back);
        out.Append(" bytes before the failure address\r\n");
    } else {
        out.Append("the failure address\r\n");
    }
    out.Append(std::string_view(lines.data(), written));
}

} // namespace crash
