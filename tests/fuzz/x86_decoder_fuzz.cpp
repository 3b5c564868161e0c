// The x86 decoder and the disassembly window over arbitrary bytes. Input: one byte that picks
// the failure offset and the limit, then the code.
//
// Besides what the sanitizers catch, every run checks what the decoder promises whatever the
// bytes: each instruction takes 1 to 15 bytes and no more than there are; what it makes of them
// does not change when only its first 15 bytes are left, in a buffer of their own (so that a
// read beyond them would be a heap overflow); its text fits the buffer, holds no line break and
// has the size it reports; only known instructions carry a branch target.
#include "core/x86/disassembly.h"
#include "core/x86/x86_decoder.h"
#include "tests/fuzz/fuzz_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

using fuzz::Check;

void CheckLines(std::string_view text, unsigned limit) {
    std::size_t lines = 0;
    std::size_t marked = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find("\r\n", start);
        const std::string_view line = text.substr(start, end - start);
        ++lines;
        Check(line == core::kDisasmElision || line.size() > core::kDisasmTextColumn);
        Check(line.size() < 20 || line[19] != ':');
        marked += !line.empty() && line[0] == '>';
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 2;
    }
    Check(marked == 1);
    Check(lines <= 2 * static_cast<std::size_t>(limit) + 3);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t control = data[0];
    const std::span<const std::uint8_t> code(data + 1, size - 1);
    const std::uint32_t address = 0x401000;

    char text[core::kX86TextCapacity];
    char alone[core::kX86TextCapacity];
    for (std::size_t offset = 0; offset < code.size();) {
        const std::span<const std::uint8_t> rest = code.subspan(offset);
        const core::X86Instruction insn = core::DecodeX86(rest, address, text);
        Check(insn.length >= 1 && insn.length <= core::kMaxX86InstructionLength);
        Check(insn.length <= rest.size());
        Check(insn.textSize < core::kX86TextCapacity && std::strlen(text) == insn.textSize);
        Check(std::string_view(text, insn.textSize).find_first_of("\r\n") ==
              std::string_view::npos);
        Check(!insn.hasTarget || insn.known);

        const std::vector<std::uint8_t> first(
            rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                             rest.size(), core::kMaxX86InstructionLength)));
        const core::X86Instruction again = core::DecodeX86(first, address, alone);
        Check(again.length == insn.length && again.known == insn.known &&
              again.hasTarget == insn.hasTarget && again.target == insn.target &&
              std::strcmp(alone, text) == 0);
        offset += insn.length;
    }

    if (!code.empty()) {
        const unsigned limit = control & 7;
        const std::uint32_t failure = address + (control >> 3) % code.size();
        char section[8192];
        const std::size_t written = core::WriteDisassembly(code, address, failure, limit, section);
        if (written > 0) {
            CheckLines(std::string_view(section, written), limit);
        }
    }
    return 0;
}
