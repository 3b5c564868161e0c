#include "core/x86/disassembly.h"

#include "core/report/bug_report_format.h"
#include "core/text_writer.h"

#include <algorithm>

namespace core {

DisasmWindow SelectDisasmWindow(std::size_t lineCount, std::size_t failureIndex,
                                unsigned limit) noexcept {
    DisasmWindow window;
    if (failureIndex >= lineCount) {
        return window;
    }
    // In 64 bits: the limit comes from the settings, and size_t has 32 on the target.
    const std::uint64_t keepBefore = std::uint64_t{limit} * 12 / 10;
    if (std::uint64_t{failureIndex} + 1 > keepBefore) {
        window.first = failureIndex - std::min<std::size_t>(limit, failureIndex);
        window.elidedBefore = true;
    }
    const std::size_t following = lineCount - failureIndex - 1;
    window.end = failureIndex + 1 + std::min<std::size_t>(limit, following);
    window.elidedAfter = following > limit;
    return window;
}

std::size_t FormatDisasmLine(std::uint32_t address, std::span<const std::uint8_t> bytes,
                             std::string_view text, bool failure, std::span<char> out) noexcept {
    const std::size_t size = kDisasmTextColumn + text.size();
    if (bytes.empty() || bytes.size() > kMaxX86InstructionLength || size > out.size()) {
        return 0;
    }
    TextWriter line(out);
    line.Append(failure ? '>' : ' ');
    line.AppendLowerHex(address, 8);
    line.Append("  ");
    for (std::uint8_t b : bytes) {
        line.AppendLowerHex(b, 2);
        line.Append(' ');
    }
    while (line.Size() < kDisasmTextColumn) {
        line.Append(' ');
    }
    line.Append(text);
    return line.Size();
}

std::size_t WriteDisassembly(std::span<const std::uint8_t> code, std::uint32_t codeAddress,
                             std::uint32_t failureAddress, unsigned limit,
                             std::span<char> out) noexcept {
    const std::uint32_t failureOffset = failureAddress - codeAddress;
    if (failureAddress < codeAddress || failureOffset >= code.size()) {
        return 0;
    }
    // First pass: count the lines and find the one that holds the failure address.
    char text[kX86TextCapacity];
    std::size_t lineCount = 0;
    std::size_t failureIndex = 0;
    for (std::size_t offset = 0; offset < code.size(); ++lineCount) {
        const X86Instruction insn =
            DecodeX86(code.subspan(offset), codeAddress + static_cast<std::uint32_t>(offset),
                      std::span<char>(text, 0));
        if (failureOffset >= offset && failureOffset < offset + insn.length) {
            failureIndex = lineCount;
        }
        offset += insn.length;
    }
    const DisasmWindow window = SelectDisasmWindow(lineCount, failureIndex, limit);

    // Second pass: write the window's lines.
    TextWriter lines(out);
    bool firstLine = true;
    auto breakLine = [&] {
        if (!firstLine) {
            lines.Append(kLineBreak);
        }
        firstLine = false;
    };
    if (window.elidedBefore) {
        breakLine();
        lines.Append(kDisasmElision);
    }
    std::size_t index = 0;
    for (std::size_t offset = 0; offset < code.size() && index < window.end; ++index) {
        const std::uint32_t address = codeAddress + static_cast<std::uint32_t>(offset);
        const X86Instruction insn = DecodeX86(code.subspan(offset), address, text);
        if (index >= window.first) {
            breakLine();
            const std::size_t written = FormatDisasmLine(address, code.subspan(offset, insn.length),
                                                         std::string_view(text, insn.textSize),
                                                         index == failureIndex, lines.Rest());
            if (written == 0) {
                lines.MarkTruncated();
            }
            lines.Advance(written);
        }
        offset += insn.length;
    }
    if (window.elidedAfter) {
        breakLine();
        lines.Append(kDisasmElision);
    }
    return lines.Truncated() ? 0 : lines.Size();
}

std::string Disassembly(std::span<const std::uint8_t> code, std::uint32_t codeAddress,
                        std::uint32_t failureAddress, unsigned limit) {
    // Every line fits in kMaxDisasmLineSize plus its break; the window has at most 2 * limit + 3
    // lines, and no more than the code has bytes, plus the two "[...]" lines.
    const std::size_t lines = static_cast<std::size_t>(
        std::min<std::uint64_t>(2 * std::uint64_t{limit} + 3, code.size() + 2));
    std::string out(lines * (kMaxDisasmLineSize + kLineBreak.size()), '\0');
    out.resize(WriteDisassembly(code, codeAddress, failureAddress, limit, out));
    return out;
}

} // namespace core
