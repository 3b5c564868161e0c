#include "core/dwarf/dwarf_cfi.h"

#include "tests/core/dwarf/cfi_test_frame.h"
#include "tests/core/image/pe_test_image.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using core::CfiReg;
using core::CfiRuleKind;
using test_cfi::EhFrame;
using test_cfi::kAbsptr;
using test_cfi::kPcrelSdata4;
using test_cfi::kSection;
using test_cfi::Memory;
using test_pe::Bytes;
using test_pe::PutUleb;

// A function with a frame pointer, as GCC -O2 writes its rules:
//   401000 push ebp / 401001 mov ebp, esp / 401003 push ebx / 401004 push esi
//   ... 401010 (remember) pop esi / pop ebx / pop ebp / ret; 401014 (restore) more code to 401020
const Bytes kFramedProgram = {
    0x41,                // advance_loc 1 -> 401001
    0x0e, 8,             // def_cfa_offset 8
    0x85, 2,             // offset ebp at cfa-8
    0x42,                // advance_loc 2 -> 401003
    0x0d, 5,             // def_cfa_register ebp
    0x41,                // -> 401004
    0x83, 3,             // offset ebx at cfa-12
    0x02, 12,            // advance_loc1 12 -> 401010
    0x0a,                // remember_state
    0x86, 4,             // offset esi at cfa-16 (a later push)
    0x03, 1,    0,       // advance_loc2 1 -> 401011
    0xc3,                // restore ebx
    0xc5,                // restore ebp
    0x0c, 4,    4,       // def_cfa esp+4
    0x04, 3,    0, 0, 0, // advance_loc4 3 -> 401014
    0x0b,                // restore_state
    0x00, 0x00,          // nop padding
};

struct Expected {
    std::uint32_t address;
    std::string cfa;                      // "ebp+8"
    std::map<CfiReg, std::int32_t> saved; // registers with an Offset rule, and the offset
};

std::string CfaText(const core::CfiRow& row) {
    static const char* const kNames[] = {"eax", "ecx", "edx", "ebx", "esp",
                                         "ebp", "esi", "edi", "eip"};
    if (row.cfaIsExpression) {
        return "exp";
    }
    const std::string reg = row.cfaReg < core::kCfiRegCount ? kNames[row.cfaReg] : "?";
    return reg + (row.cfaOffset >= 0 ? "+" : "") + std::to_string(row.cfaOffset);
}

void ExpectRows(const core::CfiTable& table, std::initializer_list<Expected> rows) {
    for (const Expected& expected : rows) {
        SCOPED_TRACE(expected.address);
        core::CfiRow row;
        ASSERT_TRUE(table.RowAt(expected.address, row));
        EXPECT_EQ(CfaText(row), expected.cfa);
        for (std::size_t reg = 0; reg < core::kCfiRegCount; ++reg) {
            SCOPED_TRACE(reg);
            const auto it = expected.saved.find(static_cast<CfiReg>(reg));
            if (it == expected.saved.end()) {
                EXPECT_EQ(row.rules[reg].kind, CfiRuleKind::Unspecified);
            } else {
                EXPECT_EQ(row.rules[reg].kind, CfiRuleKind::Offset);
                EXPECT_EQ(row.rules[reg].offset, it->second);
            }
        }
    }
}

TEST(CfiTable, RunsTheInstructionsUpToTheAddress) {
    EhFrame frame;
    const std::size_t cie = frame.Cie("zR", {kPcrelSdata4});
    frame.Fde(cie, 0x401000, 0x20, kFramedProgram);
    const core::CfiTable table = core::CfiTable::Build(frame.Data(), kSection);
    ASSERT_EQ(table.Fdes().size(), 1u);
    const auto eip = CfiReg::Eip;
    ExpectRows(table, {
                          {0x401000, "esp+4", {{eip, -4}}},
                          {0x401001, "esp+8", {{eip, -4}, {CfiReg::Ebp, -8}}},
                          {0x401003, "ebp+8", {{eip, -4}, {CfiReg::Ebp, -8}}},
                          {0x40100f, "ebp+8", {{eip, -4}, {CfiReg::Ebp, -8}, {CfiReg::Ebx, -12}}},
                          {0x401010,
                           "ebp+8",
                           {{eip, -4}, {CfiReg::Ebp, -8}, {CfiReg::Ebx, -12}, {CfiReg::Esi, -16}}},
                          // Restored to the CIE's rules: unspecified.
                          {0x401011, "esp+4", {{eip, -4}, {CfiReg::Esi, -16}}},
                          {0x401013, "esp+4", {{eip, -4}, {CfiReg::Esi, -16}}},
                          // The remembered row again.
                          {0x401014, "ebp+8", {{eip, -4}, {CfiReg::Ebp, -8}, {CfiReg::Ebx, -12}}},
                          {0x40101f, "ebp+8", {{eip, -4}, {CfiReg::Ebp, -8}, {CfiReg::Ebx, -12}}},
                      });
    core::CfiRow row;
    EXPECT_FALSE(table.RowAt(0x401020, row));
    EXPECT_FALSE(table.RowAt(0x400fff, row));
}

TEST(CfiTable, ReadsEveryRuleInstruction) {
    struct Rule {
        CfiRuleKind kind;
        std::uint8_t reg;
        std::int32_t offset;
    };
    struct Case {
        const char* name;
        Bytes program; // after an advance to 401001, where the row is read
        std::string cfa;
        CfiReg reg;
        Rule rule;
    };
    const Case cases[] = {
        {"def_cfa", {0x0c, 5, 12}, "ebp+12", CfiReg::Eip, {CfiRuleKind::Offset, 0, -4}},
        {"def_cfa_sf", {0x12, 5, 0x7e}, "ebp+8", CfiReg::Eip, {CfiRuleKind::Offset, 0, -4}},
        {"def_cfa_offset_sf", {0x13, 0x7c}, "esp+16", CfiReg::Eip, {CfiRuleKind::Offset, 0, -4}},
        {"offset_extended", {0x05, 6, 3}, "esp+4", CfiReg::Esi, {CfiRuleKind::Offset, 0, -12}},
        {"offset_extended_sf", {0x11, 7, 0x7f}, "esp+4", CfiReg::Edi, {CfiRuleKind::Offset, 0, 4}},
        {"GNU_negative_offset_extended",
         {0x2f, 3, 2},
         "esp+4",
         CfiReg::Ebx,
         {CfiRuleKind::Offset, 0, 8}},
        {"restore_extended",
         {0x05, 8, 5, 0x06, 8},
         "esp+4",
         CfiReg::Eip,
         {CfiRuleKind::Offset, 0, -4}},
        {"undefined", {0x07, 8}, "esp+4", CfiReg::Eip, {CfiRuleKind::Undefined, 0, 0}},
        {"same_value", {0x08, 3}, "esp+4", CfiReg::Ebx, {CfiRuleKind::SameValue, 0, 0}},
        {"register", {0x09, 3, 1}, "esp+4", CfiReg::Ebx, {CfiRuleKind::Register, 1, 0}},
        {"val_offset", {0x14, 6, 2}, "esp+4", CfiReg::Esi, {CfiRuleKind::ValOffset, 0, -8}},
        {"val_offset_sf", {0x15, 6, 0x7e}, "esp+4", CfiReg::Esi, {CfiRuleKind::ValOffset, 0, 8}},
        {"GNU_args_size and nop",
         {0x2e, 16, 0x00},
         "esp+4",
         CfiReg::Eip,
         {CfiRuleKind::Offset, 0, -4}},
        {"a column past the registers is dropped",
         {0x05, 40, 1},
         "esp+4",
         CfiReg::Eip,
         {CfiRuleKind::Offset, 0, -4}},
        {"expression",
         {0x10, 5, 2, 0x75, 0x00},
         "esp+4",
         CfiReg::Ebp,
         {CfiRuleKind::Expression, 0, 0}},
        {"val_expression",
         {0x16, 5, 2, 0x75, 0x00},
         "esp+4",
         CfiReg::Ebp,
         {CfiRuleKind::ValExpression, 0, 0}},
        {"def_cfa_expression",
         {0x0f, 3, 0x75, 0x70, 0x06},
         "exp",
         CfiReg::Eip,
         {CfiRuleKind::Offset, 0, -4}},
        {"def_cfa_register after an expression",
         {0x0f, 1, 0x96, 0x0d, 1},
         "ecx+4",
         CfiReg::Eip,
         {CfiRuleKind::Offset, 0, -4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EhFrame frame;
        const std::size_t cie = frame.Cie("zR", {kPcrelSdata4});
        Bytes program = {0x41};
        program.insert(program.end(), c.program.begin(), c.program.end());
        program.push_back(0x41); // a later row that must not be applied
        program.insert(program.end(), {0x0c, 6, 100, 0x07, 3, 0x07, 5, 0x07, 6, 0x07, 7, 0x07, 8});
        frame.Fde(cie, 0x401000, 0x10, program);
        const core::CfiTable table = core::CfiTable::Build(frame.Data(), kSection);
        core::CfiRow row;
        ASSERT_TRUE(table.RowAt(0x401001, row));
        EXPECT_EQ(CfaText(row), c.cfa);
        const core::CfiRule& rule = row.rules[static_cast<std::size_t>(c.reg)];
        EXPECT_EQ(rule.kind, c.rule.kind);
        EXPECT_EQ(rule.offset, c.rule.offset);
        EXPECT_EQ(rule.reg, c.rule.reg);
    }
}

TEST(CfiTable, ReadsThePointerEncodingsAndAugmentations) {
    struct Case {
        const char* name;
        std::string augmentation;
        Bytes augmentationData;
        std::uint8_t encoding;
        bool fdeData;
    };
    // "zPLR" as GCC writes it for C++: an indirect pc-relative personality pointer, the LSDA
    // encoding, then the FDE encoding; each FDE then carries an LSDA pointer.
    const Case cases[] = {
        {"no augmentation: absolute", "", {}, kAbsptr, false},
        {"zR pcrel sdata4", "zR", {kPcrelSdata4}, kPcrelSdata4, true},
        {"zR udata4", "zR", {0x03}, 0x03, true},
        {"zR uleb128", "zR", {0x01}, 0x01, true},
        {"zR pcrel sleb128", "zR", {0x19}, 0x19, true},
        {"zPLR", "zPLR", {0x9b, 0xe9, 0xfb, 0xfe, 0xff, 0x1b, 0x1b}, kPcrelSdata4, true},
        {"zPLR with an omitted personality", "zPLR", {0xff, 0x1b, 0x1b}, kPcrelSdata4, true},
        {"zSR (a signal frame)", "zSR", {kPcrelSdata4}, kPcrelSdata4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EhFrame frame;
        frame.Cie("zR", {kPcrelSdata4}); // another object's entries first
        frame.Terminator();
        const std::size_t cie = frame.Cie(c.augmentation, c.augmentationData);
        const Bytes lsda = {0xef, 0xe8, 0xfe, 0xff};
        frame.Fde(cie, 0x402a00, 0x254, {0x41, 0x0e, 8}, c.encoding, c.fdeData ? &lsda : nullptr);
        frame.Fde(cie, 0x401000, 0x20, {}, c.encoding, c.fdeData ? &lsda : nullptr);
        frame.Terminator();
        const core::CfiTable table = core::CfiTable::Build(frame.Data(), kSection);
        ASSERT_EQ(table.Fdes().size(), 2u);
        EXPECT_EQ(table.Fdes()[0].start, 0x401000u); // sorted
        const core::CfiFde* fde = table.Find(0x402c53);
        ASSERT_NE(fde, nullptr);
        EXPECT_EQ(fde->start, 0x402a00u);
        EXPECT_EQ(fde->end, 0x402c54u);
        EXPECT_EQ(table.Find(0x402c54), nullptr);
        EXPECT_EQ(table.Find(0x401020), nullptr);
        core::CfiRow row;
        ASSERT_TRUE(table.RowAt(0x402a01, row));
        EXPECT_EQ(CfaText(row), "esp+8");
    }
}

std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>
FdeList(std::span<const core::CfiFde> fdes) {
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> list;
    for (const core::CfiFde& fde : fdes) {
        list.emplace_back(fde.start, fde.end, fde.offset);
    }
    return list;
}

TEST(CfiTable, KeepsTheFirstOfOverlappingFdesInGivenStorageToo) {
    // Two objects, each with 20 FDEs in falling address order; the second's have the first's
    // starts, and one more overlaps an earlier FDE's range. More than std::sort's insertion
    // sort handles, so an order that ignored the section offset would show.
    EhFrame frame;
    const std::size_t cie = frame.Cie("zR", {kPcrelSdata4});
    constexpr std::uint32_t kCount = 20;
    for (std::uint32_t k = 0; k < kCount; ++k) {
        frame.Fde(cie, 0x401000 + 0x100 * (kCount - 1 - k), 0x40 + k, {});
    }
    frame.Terminator();
    const std::size_t second = frame.Data().size();
    const std::size_t cie2 = frame.Cie("zR", {kPcrelSdata4});
    for (std::uint32_t k = 0; k < kCount; ++k) {
        frame.Fde(cie2, 0x401000 + 0x100 * k, 0x10, {});
    }
    frame.Fde(cie2, 0x401020, 0x100, {});
    frame.Terminator();

    const core::CfiTable own = core::CfiTable::Build(frame.Data(), kSection);
    std::vector<core::CfiFde> storage(64);
    const core::CfiTable given = core::CfiTable::BuildInto(frame.Data(), kSection, storage);
    ASSERT_EQ(own.Fdes().size(), kCount);
    EXPECT_EQ(FdeList(given.Fdes()), FdeList(own.Fdes()));
    EXPECT_EQ(given.Fdes().data(), storage.data());
    for (const core::CfiFde& fde : given.Fdes()) {
        SCOPED_TRACE(fde.start);
        EXPECT_LT(fde.offset, second);
        EXPECT_EQ(fde.end - fde.start, 0x40 + kCount - 1 - (fde.start - 0x401000) / 0x100);
    }
    const core::CfiFde* found = given.Find(0x401030);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->start, 0x401000u);

    // Storage that runs out reads the FDEs that fit, in section order, as a limit does.
    for (const std::size_t size : {0, 1, 19, 21, 41}) {
        SCOPED_TRACE(size);
        std::vector<core::CfiFde> few(size);
        const core::CfiTable cut = core::CfiTable::BuildInto(frame.Data(), kSection, few);
        EXPECT_EQ(FdeList(cut.Fdes()),
                  FdeList(core::CfiTable::Build(frame.Data(), kSection, size).Fdes()));
    }
}

TEST(CfiTable, RefusesWhatItCannotRead) {
    struct Case {
        const char* name;
        Bytes program;
    };
    Bytes deepNesting(9, 0x0a);
    const Case cases[] = {
        {"restore_state without remember_state", {0x0b}},
        {"remember_state nested deeper than the reader allows", deepNesting},
        {"an unknown opcode", {0x3f}},
        {"an operand cut short", {0x0c, 0x85}},
        {"set_loc backwards", {0x01, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EhFrame frame;
        const std::size_t cie = frame.Cie("zR", {kAbsptr});
        frame.Fde(cie, 0x401000, 0x10, c.program, kAbsptr);
        const core::CfiTable table = core::CfiTable::Build(frame.Data(), kSection);
        core::CfiRow row;
        EXPECT_NE(table.Find(0x401000), nullptr);
        EXPECT_FALSE(table.RowAt(0x401000, row));
    }

    // Entries the index leaves out.
    struct Bad {
        const char* name;
        std::string augmentation;
        Bytes data;
        std::uint8_t version;
        std::uint64_t returnColumn;
        std::uint32_t size;
    };
    const Bad bad[] = {
        {"augmentation without z", "eR", {}, 1, 8, 0x10},
        {"version 2", "zR", {kAbsptr}, 2, 8, 0x10},
        {"return column past the registers", "zR", {kAbsptr}, 3, 40, 0x10},
        {"data-relative code addresses", "zR", {0x30}, 1, 8, 0x10},
        {"indirect code addresses", "zR", {0x80}, 1, 8, 0x10},
        {"an unknown pointer format", "zR", {0x05}, 1, 8, 0x10},
        {"an empty range", "zR", {kAbsptr}, 1, 8, 0},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        EhFrame frame;
        const std::size_t cie =
            frame.Cie(b.augmentation, b.data, {0x0c, 4, 4}, b.version, b.returnColumn);
        frame.Fde(cie, 0x401000, b.size, {}, b.data.empty() ? kAbsptr : b.data[0]);
        EXPECT_TRUE(core::CfiTable::Build(frame.Data(), kSection).Fdes().empty());
    }
}

TEST(CfiTable, BadBytesNeverReadOutside) {
    EhFrame frame;
    const std::size_t cie = frame.Cie("zPLR", {0x9b, 0xe9, 0xfb, 0xfe, 0xff, 0x1b, 0x1b});
    const Bytes lsda = {1, 2, 3, 4};
    frame.Fde(cie, 0x401000, 0x20, kFramedProgram, kPcrelSdata4, &lsda);
    frame.Fde(cie, 0x401020, 0x20, kFramedProgram, kPcrelSdata4, &lsda);
    const Bytes good = frame.Data();
    // Every cut, each on its own heap block so that the sanitizer sees a read past it; and
    // every byte set to a few values.
    for (std::size_t size = 0; size <= good.size(); ++size) {
        const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
        const core::CfiTable table = core::CfiTable::Build(cut, kSection);
        core::CfiRow row;
        for (std::uint32_t address = 0x400ff0; address < 0x401050; ++address) {
            table.RowAt(address, row);
        }
    }
    std::size_t indexed = 0;
    for (std::size_t at = 0; at < good.size(); ++at) {
        for (const std::uint8_t value :
             std::initializer_list<std::uint8_t>{0x00, 0x0a, 0x7f, 0x80, 0xff}) {
            Bytes changed = good;
            changed[at] = value;
            const core::CfiTable table = core::CfiTable::Build(changed, kSection);
            indexed += table.Fdes().size();
            core::CfiRow row;
            for (std::uint32_t address = 0x400ff0; address < 0x401050; address += 3) {
                table.RowAt(address, row);
            }
        }
    }
    EXPECT_GT(indexed, 0u);
}

core::CfiRegisters Registers(std::uint32_t eip, std::uint32_t esp, std::uint32_t ebp) {
    core::CfiRegisters regs;
    for (std::size_t reg = 0; reg < core::kCfiRegCount; ++reg) {
        regs.Set(static_cast<CfiReg>(reg), 0x1000 + static_cast<std::uint32_t>(reg));
    }
    regs.Set(CfiReg::Eip, eip);
    regs.Set(CfiReg::Esp, esp);
    regs.Set(CfiReg::Ebp, ebp);
    return regs;
}

TEST(UnwindByCfi, GivesTheCallersRegisters) {
    EhFrame frame;
    const std::size_t cie = frame.Cie("zR", {kPcrelSdata4});
    frame.Fde(cie, 0x401000, 0x20, kFramedProgram);
    // A frameless function that ends in a call (its return address is the FDE's end).
    frame.Fde(cie, 0x401020, 0x10, {0x43, 0x0e, 16});
    // The outermost function: its return address is undefined.
    frame.Fde(cie, 0x401030, 0x10, {0x07, 8});
    // A frame whose CFA is an expression the reader does not evaluate (DW_OP_call_frame_cfa).
    frame.Fde(cie, 0x401040, 0x10, {0x0f, 1, 0x9c});
    const core::CfiTable table = core::CfiTable::Build(frame.Data(), kSection);

    Memory memory;
    // The framed function at 401010: ebp = 0x2000; [ebp] saved ebp, [ebp+4] return address,
    // ebx at CFA-12 = 0x2000 - 4, esi at CFA-16.
    memory.words = {{0x2000, 0x2100}, {0x2004, 0x402345}, {0x1ffc, 0xb0b0}, {0x1ff8, 0x5151}};
    core::CfiRegisters regs = Registers(0x401010, 0x1ff0, 0x2000);
    ASSERT_EQ(core::UnwindByCfi(table, regs, false, &Memory::Read, &memory),
              core::CfiStep::Unwound);
    EXPECT_EQ(regs.Get(CfiReg::Eip), 0x402345u);
    EXPECT_EQ(regs.Get(CfiReg::Esp), 0x2008u);
    EXPECT_EQ(regs.Get(CfiReg::Ebp), 0x2100u);
    EXPECT_EQ(regs.Get(CfiReg::Ebx), 0xb0b0u);
    EXPECT_EQ(regs.Get(CfiReg::Esi), 0x5151u);
    EXPECT_EQ(regs.Get(CfiReg::Edi), 0x1007u); // unspecified: kept
    EXPECT_TRUE(regs.Has(CfiReg::Edi));

    // At 401030 (the frameless one's return address, one past its FDE) the row is looked up
    // at 40102f when eip is a return address.
    memory.words = {{0x3010, 0x405000}};
    regs = Registers(0x401030, 0x3004, 0x2000);
    ASSERT_EQ(core::UnwindByCfi(table, regs, true, &Memory::Read, &memory), core::CfiStep::Unwound);
    EXPECT_EQ(regs.Get(CfiReg::Eip), 0x405000u);
    EXPECT_EQ(regs.Get(CfiReg::Esp), 0x3014u);
    EXPECT_EQ(regs.Get(CfiReg::Ebp), 0x2000u);

    struct Case {
        const char* name;
        std::uint32_t eip;
        bool returnAddress;
        core::CfiStep step;
    };
    const Case cases[] = {
        {"the outermost function", 0x401030, false, core::CfiStep::Outermost},
        {"a CFA expression it does not evaluate", 0x401040, false, core::CfiStep::Failed},
        {"an unreadable save slot", 0x401001, false, core::CfiStep::Failed},
        {"no FDE", 0x401050, false, core::CfiStep::NoFde},
        {"no FDE before the first", 0x401000, true, core::CfiStep::NoFde},
    };
    memory.words.clear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        regs = Registers(c.eip, 0x3000, 0x2000);
        const core::CfiRegisters before = regs;
        EXPECT_EQ(core::UnwindByCfi(table, regs, c.returnAddress, &Memory::Read, &memory), c.step);
        EXPECT_EQ(regs.value, before.value);
    }

    // The CFA's register must be known.
    regs = Registers(0x401010, 0x1ff0, 0x2000);
    regs.known &= ~(1u << static_cast<unsigned>(CfiReg::Ebp));
    EXPECT_EQ(core::UnwindByCfi(table, regs, false, &Memory::Read, &memory), core::CfiStep::Failed);
}

// A function that realigns its stack, as GCC writes its rules (main, and Wine's exports):
//   401000 lea ecx, [esp+4] / and esp, -16 / push [ecx-4] / push ebp / mov ebp, esp /
//   push edi / push esi / push ebx / push ecx; the CFA is then [ebp-16], the registers are saved
//   relative to ebp.
TEST(UnwindByCfi, EvaluatesTheExpressionsOfRealignedFrames) {
    EhFrame frame;
    const std::size_t cie = frame.Cie("zR", {kPcrelSdata4});
    frame.Fde(cie, 0x401000, 0x40, {0x44, 0x0c, 1, 0,                  // 401004: CFA ecx+0
                                    0x4b, 0x10, 5, 2,    0x75, 0x00,   // 40100f: ebp at [ebp]
                                    0x46, 0x10, 7, 2,    0x75, 0x7c,   // 401015: edi at [ebp-4]
                                    0x10, 6,    2, 0x75, 0x78,         //         esi at [ebp-8]
                                    0x10, 3,    2, 0x75, 0x74,         //         ebx at [ebp-12]
                                    0x43, 0x0f, 3, 0x75, 0x70, 0x06}); // 401018: CFA [ebp-16]
    const core::CfiTable table = core::CfiTable::Build(frame.Data(), kSection);
    Memory memory;
    memory.words = {{0x1ff0, 0x2104}, {0x2000, 0x2200}, {0x1ffc, 0xd1},
                    {0x1ff8, 0x51},   {0x1ff4, 0xb1},   {0x2100, 0x402222}};
    core::CfiRegisters regs = Registers(0x401020, 0x1fe0, 0x2000);
    ASSERT_EQ(core::UnwindByCfi(table, regs, false, &Memory::Read, &memory),
              core::CfiStep::Unwound);
    EXPECT_EQ(regs.Get(CfiReg::Esp), 0x2104u);
    EXPECT_EQ(regs.Get(CfiReg::Eip), 0x402222u);
    EXPECT_EQ(regs.Get(CfiReg::Ebp), 0x2200u);
    EXPECT_EQ(regs.Get(CfiReg::Edi), 0xd1u);
    EXPECT_EQ(regs.Get(CfiReg::Esi), 0x51u);
    EXPECT_EQ(regs.Get(CfiReg::Ebx), 0xb1u);

    // Before the realignment the CFA is ecx-based.
    regs = Registers(0x401010, 0x1fe0, 0x2000);
    regs.Set(CfiReg::Ecx, 0x2104);
    ASSERT_EQ(core::UnwindByCfi(table, regs, false, &Memory::Read, &memory),
              core::CfiStep::Unwound);
    EXPECT_EQ(regs.Get(CfiReg::Esp), 0x2104u);
    EXPECT_EQ(regs.Get(CfiReg::Ebp), 0x2200u);

    // The CFA's slot unreadable.
    memory.words.erase(0x1ff0);
    regs = Registers(0x401020, 0x1fe0, 0x2000);
    EXPECT_EQ(core::UnwindByCfi(table, regs, false, &Memory::Read, &memory), core::CfiStep::Failed);
}

TEST(UnwindByCfi, EvaluatesTheOperationsGccWrites) {
    struct Case {
        const char* name;
        Bytes expression;
        std::optional<std::uint32_t> value; // of edi by val_expression; none: unknown
    };
    const Case cases[] = {
        {"the CFA pushed first", {}, 0x3004},
        {"lit, const1s, plus", {0x35, 0x09, 0xfd, 0x22}, 2},
        {"const1u, const2u, minus", {0x08, 200, 0x0a, 0x2c, 0x01, 0x1c}, 200u - 300u},
        {"const2s, const4u, plus", {0x0b, 0xfe, 0xff, 0x0c, 0x10, 0, 0, 0, 0x22}, 14},
        {"constu, consts, and", {0x10, 0xff, 0x01, 0x11, 0x70, 0x1a}, 0xf0},
        {"breg, plus_uconst, dup, plus",
         {0x76, 0x01, 0x23, 0x10, 0x12, 0x22},
         2 * (0x1006u + 0x11u)},
        {"deref of the CFA", {0x06}, 0x402000},
        {"nop", {0x96}, 0x3004},
        {"an operation it does not evaluate (skip)", {0x2f, 0, 0}, std::nullopt},
        {"plus on one value", {0x22}, std::nullopt},
        {"more than 8 values", Bytes(8, 0x30), std::nullopt},
        {"an unknown register", {0x79, 0}, std::nullopt},
        {"an operand cut short", {0x0c, 1}, std::nullopt},
        {"deref of unreadable memory", {0x30, 0x06}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EhFrame frame;
        const std::size_t cie = frame.Cie("zR", {kPcrelSdata4});
        Bytes program = {0x16, 7};
        PutUleb(program, c.expression.size());
        program.insert(program.end(), c.expression.begin(), c.expression.end());
        frame.Fde(cie, 0x401000, 0x10, program);
        const core::CfiTable table = core::CfiTable::Build(frame.Data(), kSection);
        Memory memory;
        memory.words = {{0x3000, 0x402000}, {0x3004, 0x402000}};
        core::CfiRegisters regs = Registers(0x401000, 0x3000, 0x2000);
        ASSERT_EQ(core::UnwindByCfi(table, regs, false, &Memory::Read, &memory),
                  core::CfiStep::Unwound);
        EXPECT_EQ(regs.Has(CfiReg::Edi), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(regs.Get(CfiReg::Edi), *c.value);
        }
    }
}

TEST(UnwindByCfi, RegisterRulesInTheCaller) {
    EhFrame frame;
    const std::size_t cie = frame.Cie("zR", {kPcrelSdata4});
    // ebx undefined, esi kept in ecx, edi is CFA+8 (val_offset_sf), ebp same value.
    frame.Fde(cie, 0x401000, 0x10, {0x07, 3, 0x09, 6, 1, 0x15, 7, 0x7e, 0x08, 5});
    // The return address in a register (as in a leaf that keeps it in edx).
    frame.Fde(cie, 0x401010, 0x10, {0x09, 8, 2});
    // The return address given by an expression.
    frame.Fde(cie, 0x401020, 0x10, {0x10, 8, 1, 0x70});
    const core::CfiTable table = core::CfiTable::Build(frame.Data(), kSection);
    Memory memory;
    memory.words = {{0x3000, 0x402000}};

    core::CfiRegisters regs = Registers(0x401000, 0x3000, 0x2000);
    ASSERT_EQ(core::UnwindByCfi(table, regs, false, &Memory::Read, &memory),
              core::CfiStep::Unwound);
    EXPECT_FALSE(regs.Has(CfiReg::Ebx));
    EXPECT_EQ(regs.Get(CfiReg::Esi), 0x1001u);
    EXPECT_EQ(regs.Get(CfiReg::Edi), 0x3004u + 8u);
    EXPECT_EQ(regs.Get(CfiReg::Ebp), 0x2000u);
    EXPECT_EQ(regs.Get(CfiReg::Eip), 0x402000u);

    regs = Registers(0x401010, 0x3000, 0x2000);
    ASSERT_EQ(core::UnwindByCfi(table, regs, false, &Memory::Read, &memory),
              core::CfiStep::Unwound);
    EXPECT_EQ(regs.Get(CfiReg::Eip), 0x1002u);
    EXPECT_EQ(regs.Get(CfiReg::Esp), 0x3004u);

    regs = Registers(0x401020, 0x3000, 0x2000);
    EXPECT_EQ(core::UnwindByCfi(table, regs, false, &Memory::Read, &memory), core::CfiStep::Failed);
}

TEST(FindEhFrame, FindsTheSectionInFilesAndLoadedImages) {
    constexpr std::uint32_t kReadOnly = 0x40000040;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::uint32_t>> sections; // after .text, 0x1000 apart
        std::uint32_t file;                                          // the RVA found, 0 none
        std::uint32_t loaded;
    };
    const Case cases[] = {
        {"as GNU ld lays it out",
         {{".data", test_pe::kData},
          {".rdata", kReadOnly},
          {".eh_frame", kReadOnly},
          {".debug_line", test_pe::kDebug},
          {".debug_line_str", test_pe::kDebug}},
         0x4000,
         0x4000},
        {"none", {{".rdata", kReadOnly}, {".debug_info", test_pe::kDebug}}, 0, 0},
        // Without the names two candidates cannot be told apart.
        {"two read-only long names",
         {{".eh_frame", kReadOnly}, {".rdata_extra", kReadOnly}},
         0x2000,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_pe::Image image;
        image.sections.push_back({".text", 0x1000, Bytes(16, 0xc3), test_pe::kCode});
        std::uint32_t rva = 0x2000;
        for (const auto& [name, characteristics] : c.sections) {
            image.sections.push_back({name, rva, Bytes(16, 1), characteristics});
            rva += 0x1000;
        }
        test_pe::Layout layout;
        const Bytes file = test_pe::Build(image, &layout);
        const Bytes mapped = test_pe::Map(file, image, layout);
        for (const bool loaded : {false, true}) {
            SCOPED_TRACE(loaded ? "loaded" : "file");
            const auto parsed = core::PeImage::Parse(
                loaded ? mapped : file, loaded ? core::PeLayout::Loaded : core::PeLayout::File);
            ASSERT_TRUE(parsed.has_value());
            const core::PeSection* found = core::FindEhFrame(*parsed);
            EXPECT_EQ(found != nullptr ? found->virtualAddress : 0u, loaded ? c.loaded : c.file);
        }
        // From the headers alone, without a parse, as after a failure.
        const auto fromHeaders =
            core::FindLoadedEhFrame(std::span<const std::uint8_t>(mapped).first(
                std::min<std::size_t>(mapped.size(), 4096)));
        EXPECT_EQ(fromHeaders ? fromHeaders->virtualAddress : 0u, c.loaded);
        if (fromHeaders) {
            EXPECT_EQ(fromHeaders->Extent(), 16u);
        }
    }
}

} // namespace
