// The call-frame reader, the stack walk and the inline reader over arbitrary bytes.
//
// The whole input is read as an .eh_frame section; its FDEs' rows are run, a frame is unwound
// and a stack walked with the input as memory. The input is also read as DWARF sections, each
// after a 16-bit length in the order of Sections below (a section that the input does not hold
// is empty), and the chains of a few addresses described; the tables the build derives from
// them (a compact line table and the index of inlined calls) are written and read back.
//
// Besides what the sanitizers catch, every run checks what the readers promise whatever the
// bytes: FDEs are found again over their ranges and their rows report them; a failed unwind
// changes no register; a walk's stack pointers rise and its frames stay within the limit; a
// chain's lines are never 0, and only its last entry is not inlined; the derived tables give the
// same rows and chains as the tables they came from.
#include "core/dwarf/dwarf_cfi.h"
#include "core/dwarf/dwarf_inline.h"
#include "core/dwarf/dwarf_lines.h"
#include "core/dwarf/inline_index.h"
#include "core/dwarf/report_tables.h"
#include "core/image/coff_symbols.h"
#include "core/stack/stack_walk.h"
#include "tests/fuzz/fuzz_check.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

using fuzz::Check;

constexpr std::uint32_t kSection = 0x46f000;
constexpr std::uint32_t kBase = 0x400000;
constexpr std::uint32_t kSize = 0x100000;
// The input is the walked memory, from here.
constexpr std::uint32_t kMemory = 0x10000;

struct Input {
    std::span<const std::uint8_t> bytes;

    std::uint32_t Word(std::size_t at) const {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            value |= static_cast<std::uint32_t>(at + i < bytes.size() ? bytes[at + i] : 0)
                     << (8 * i);
        }
        return value;
    }

    static bool Read(void* context, std::uint32_t address, std::uint32_t& value) {
        const auto* input = static_cast<const Input*>(context);
        if (address < kMemory || address - kMemory + 4 > input->bytes.size()) {
            return false;
        }
        value = input->Word(address - kMemory);
        return true;
    }
};

struct WalkContext {
    const core::CfiTable* table;
    const Input* input;

    static const core::CfiTable* CfiFor(void* context, std::uint32_t address) {
        const auto* walk = static_cast<const WalkContext*>(context);
        return walk->table->Find(address) != nullptr ? walk->table : nullptr;
    }
    static bool IsReturnAddress(void*, std::uint32_t address) {
        return address >= kBase && address < kBase + kSize && address % 3 == 0;
    }
    static bool Read(void* context, std::uint32_t address, std::uint32_t& value) {
        return Input::Read(const_cast<Input*>(static_cast<const WalkContext*>(context)->input),
                           address, value);
    }
};

void CheckCfi(const Input& input) {
    const core::CfiTable table = core::CfiTable::Build(input.bytes, kSection);
    // The same index in given storage, also when the storage runs out.
    std::array<core::CfiFde, 32> storage;
    const core::CfiTable given = core::CfiTable::BuildInto(input.bytes, kSection, storage);
    const core::CfiTable limited = core::CfiTable::Build(input.bytes, kSection, storage.size());
    Check(given.Fdes().size() == limited.Fdes().size() &&
          std::equal(given.Fdes().begin(), given.Fdes().end(), limited.Fdes().begin(),
                     [](const core::CfiFde& a, const core::CfiFde& b) {
                         return a.start == b.start && a.end == b.end && a.offset == b.offset;
                     }));
    std::size_t looked = 0;
    for (const core::CfiFde& fde : table.Fdes()) {
        if (++looked > 64) {
            break;
        }
        Check(fde.start < fde.end && fde.offset < input.bytes.size());
        for (const std::uint32_t address :
             {fde.start, fde.start + (fde.end - fde.start) / 2, fde.end - 1}) {
            const core::CfiFde* found = table.Find(address);
            Check(found != nullptr && found->start <= address && address < found->end);
            core::CfiRow row;
            if (table.RowAt(address, row)) {
                Check(row.fdeStart == found->start && row.fdeEnd == found->end);
                Check(row.returnColumn < core::kCfiRegCount);
            }
        }
        core::CfiRegisters regs;
        for (std::size_t reg = 0; reg < core::kCfiRegCount; ++reg) {
            regs.Set(static_cast<core::CfiReg>(reg), kMemory + input.Word(4 * reg) % 0x1000);
        }
        regs.Set(core::CfiReg::Eip, fde.start + input.Word(0) % (fde.end - fde.start));
        const core::CfiRegisters before = regs;
        const core::CfiStep step =
            core::UnwindByCfi(table, regs, false, &Input::Read, const_cast<Input*>(&input));
        if (step != core::CfiStep::Unwound) {
            Check(regs.value == before.value && regs.known == before.known);
        } else {
            Check(regs.Has(core::CfiReg::Eip) && regs.Has(core::CfiReg::Esp));
        }
    }

    const WalkContext context{&table, &input};
    const core::StackWalkCallbacks callbacks{&WalkContext::Read, &WalkContext::CfiFor,
                                             &WalkContext::IsReturnAddress,
                                             const_cast<WalkContext*>(&context)};
    core::CfiRegisters start;
    start.Set(core::CfiReg::Eip, table.Fdes().empty() ? input.Word(8) : table.Fdes()[0].start);
    start.Set(core::CfiReg::Esp, kMemory + input.Word(12) % 64);
    start.Set(core::CfiReg::Ebp, kMemory + input.Word(16) % 256);
    std::vector<core::StackFrame> frames(core::kMaxStackFrames + 8);
    const core::StackWalk walk =
        core::WalkStack(start, kMemory, kMemory + static_cast<std::uint32_t>(input.bytes.size()),
                        callbacks, frames);
    Check(walk.count >= 1 && walk.count <= core::kMaxStackFrames);
    for (std::size_t i = 1; i < walk.count; ++i) {
        Check(frames[i].esp > frames[i - 1].esp);
    }
}

void CheckInline(const Input& input) {
    // The sections, each after its 16-bit length.
    std::span<const std::uint8_t> sections[9];
    std::size_t at = 0;
    for (auto& section : sections) {
        if (at + 2 > input.bytes.size()) {
            break;
        }
        const std::size_t size = input.bytes[at] | input.bytes[at + 1] << 8;
        at += 2;
        section = input.bytes.subspan(at, std::min(size, input.bytes.size() - at));
        at += section.size();
    }
    core::DwarfInfoSections dwarf;
    dwarf.info = sections[0];
    dwarf.abbrev = sections[1];
    dwarf.str = sections[2];
    dwarf.lineStr = sections[3];
    dwarf.rnglists = sections[4];
    dwarf.addr = sections[5];
    dwarf.ranges = sections[6];
    dwarf.strOffsets = sections[8];
    const core::DwarfLineTable lines =
        core::DwarfLineTable::Read({sections[7], dwarf.lineStr, dwarf.str}, kBase, kSize);
    const core::InlineTable table = core::InlineTable::Read(dwarf, kBase, kSize, lines);
    std::vector<core::InlineFrame> chain;
    std::vector<std::uint32_t> rvas = {0x1000, 0x1010, 0x1234};
    for (std::size_t i = 0; i + 4 <= input.bytes.size() && i < 64; i += 4) {
        rvas.push_back(input.Word(i) % kSize);
    }
    for (const std::uint32_t rva : rvas) {
        table.Describe(rva, lines, chain);
        for (std::size_t i = 0; i < chain.size(); ++i) {
            Check(!chain[i].line || *chain[i].line != 0);
            Check(chain[i].inlined == (i + 1 < chain.size()));
        }
    }

    const core::ReportTables derived = core::DeriveReportTables(lines, table, kBase);
    const core::DwarfLineTable compact =
        core::DwarfLineTable::Read({derived.line, derived.lineStr, {}}, kBase, kSize);
    const core::InlineIndex index = core::InlineIndex::Read(derived.inlined);
    // The index reads whole: what was read encodes to the very bytes written.
    Check(core::EncodeInlineIndex(index.Data()) == derived.inlined);
    const auto place = [](const core::DwarfLineTable& from, std::uint32_t rva) {
        const auto row = from.Find(rva);
        return row ? from.File(row->file).Path() + ":" + std::to_string(row->line) : "-";
    };
    for (const core::DwarfLineTable::Row& row : lines.Rows()) {
        rvas.push_back(row.rva);
    }
    for (const core::InlineTable::Range& range : table.Ranges()) {
        rvas.push_back(range.start);
        rvas.push_back(range.end - 1);
    }
    for (const std::uint32_t rva : rvas) {
        Check(place(compact, rva) == place(lines, rva));
        table.Describe(rva, lines, chain, false);
        std::size_t depth = 0;
        for (std::uint32_t call = index.CallAt(rva); call != core::kNoInlineEntry;
             call = index.Call(call).outer) {
            Check(++depth < chain.size());
            const core::InlineCall& site = index.Call(call);
            const std::string& stored = chain[depth - 1].function;
            Check(index.Name(site.name).name ==
                  (stored.starts_with("_Z") ? core::WithoutStdcallSuffix(stored) : stored));
            const core::InlineFrame& caller = chain[depth];
            Check(site.callLine == caller.line.value_or(0));
            Check(compact.File(site.callFile).Path() == caller.unit);
        }
        Check(depth + 1 == chain.size() || (depth == 0 && chain.empty()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Input input{std::span<const std::uint8_t>(data, size)};
    CheckCfi(input);
    CheckInline(input);
    return 0;
}
