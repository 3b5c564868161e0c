// A small DWARF fixture for the readers of .debug_info and the tables derived from it: two units
// with functions, namespaces, inlined calls and their line tables (see Fixture).
#pragma once

#include "core/dwarf/dwarf_inline.h"
#include "tests/core/image/pe_test_image.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>

namespace dwarf_fixture {

using test_pe::Bytes;
using test_pe::LineUnit;
using test_pe::Put;
using test_pe::PutAt;
using test_pe::PutString;
using test_pe::PutUleb;

inline constexpr std::uint32_t kBase = 0x400000;
inline constexpr std::uint32_t kSize = 0x10000;

// Tags, attributes and forms the fixtures use.
namespace names {
enum : std::uint64_t {
    kCompileUnit = 0x11,
    kNamespace = 0x39,
    kStructure = 0x13,
    kSubprogram = 0x2e,
    kLexicalBlock = 0x0b,
    kInlined = 0x1d,

    kName = 0x03,
    kStmtList = 0x10,
    kLowPc = 0x11,
    kHighPc = 0x12,
    kOrigin = 0x31,
    kDeclarationOf = 0x47, // a definition's declaration
    kDeclaration = 0x3c,
    kRanges = 0x55,
    kCallFile = 0x58,
    kCallLine = 0x59,
    kDeclFile = 0x3a,
    kDeclLine = 0x3b,
    kLinkageName = 0x6e,
    kAddrBase = 0x73,
    kRnglistsBase = 0x74,

    kAddr = 0x01,
    kData1 = 0x0b,
    kData2 = 0x05,
    kData4 = 0x06,
    kString = 0x08,
    kStrp = 0x0e,
    kRefAddr = 0x10,
    kRef4 = 0x13,
    kSecOffset = 0x17,
    kFlagPresent = 0x19,
    kUdata = 0x0f,
    kAddrx = 0x1b,
    kImplicitConst = 0x21,
    kRnglistx = 0x23,
};
} // namespace names
using namespace names;

struct Attr {
    std::uint64_t name;
    std::uint64_t form;
    std::int64_t implicitConst = 0;
};

inline void Abbrev(Bytes& out, std::uint64_t code, std::uint64_t tag, bool children,
                   std::initializer_list<Attr> attrs) {
    PutUleb(out, code);
    PutUleb(out, tag);
    out.push_back(children ? 1 : 0);
    for (const Attr& attr : attrs) {
        PutUleb(out, attr.name);
        PutUleb(out, attr.form);
        if (attr.form == kImplicitConst) {
            test_pe::PutSleb(out, attr.implicitConst);
        }
    }
    out.push_back(0);
    out.push_back(0);
}

// The two-unit fixture: a DWARF 5 unit as GCC 12 writes it (names in namespaces, a lexical
// block, inlined calls with range lists by index and by offset, .debug_addr, an abstract
// instance without linkage name but with its declaration's file and line (inner.h 18), a
// definition that points at its declaration (0x47), discarded code at 0), and a DWARF 4 unit
// (.debug_ranges with a base address selection, a reference into the first unit, files numbered
// from 1).
struct Fixture {
    Bytes info, abbrev, str, addr, rnglists, ranges, line;

    Fixture() {
        // Line tables: the DWARF 5 unit's at 0, the DWARF 4 unit's after it.
        LineUnit five(5);
        five.Dirs({"/src"}).Files({{0, "a.cpp"}, {0, "a.cpp"}, {0, "inner.h"}});
        five.SetAddress(kBase + 0x1000)
            .AdvanceLine(9)
            .Copy() // 1000 a.cpp 10
            .SetFile(2)
            .AdvancePc(0x10)
            .AdvanceLine(10)
            .Copy() // 1010 inner.h 20
            .AdvancePc(8)
            .AdvanceLine(10)
            .Copy() // 1018 inner.h 30
            .SetFile(1)
            .AdvancePc(0x18)
            .AdvanceLine(-18)
            .Copy() // 1030 a.cpp 12
            .AdvancePc(0x1d0)
            .Copy() // 1200 a.cpp 12
            .AdvancePc(0x10)
            .EndSequence();
        line = five.Build();
        const std::size_t fourLines = line.size();
        LineUnit four(4);
        four.Dirs({"inc"}).Files({{1, "b.h"}, {0, "b.c"}});
        four.SetAddress(kBase + 0x1400)
            .SetFile(2)
            .AdvanceLine(2)
            .Copy()
            .AdvancePc(0x40)
            .EndSequence();
        const Bytes fourBytes = four.Build();
        line.insert(line.end(), fourBytes.begin(), fourBytes.end());

        Abbrev(abbrev, 1, kCompileUnit, true,
               {{kName, kString},
                {kStmtList, kSecOffset},
                {kLowPc, kAddr},
                {kAddrBase, kSecOffset},
                {kRnglistsBase, kSecOffset}});
        Abbrev(abbrev, 2, kNamespace, true, {{kName, kString}});
        Abbrev(abbrev, 3, kSubprogram, false,
               {{kName, kStrp}, {kLinkageName, kString}, {kDeclaration, kFlagPresent}});
        Abbrev(abbrev, 4, kSubprogram, false, {{kName, kString}});
        Abbrev(abbrev, 5, kSubprogram, true,
               {{kLinkageName, kString}, {kLowPc, kAddr}, {kHighPc, kData4}});
        Abbrev(abbrev, 6, kLexicalBlock, true, {});
        Abbrev(abbrev, 7, kInlined, true,
               {{kOrigin, kRef4}, {kRanges, kRnglistx}, {kCallFile, kData1}, {kCallLine, kData1}});
        Abbrev(abbrev, 8, kInlined, false,
               {{kOrigin, kRef4},
                {kRanges, kSecOffset},
                {kCallFile, kUdata},
                {kCallLine, kImplicitConst, 7}});
        Abbrev(abbrev, 9, kStructure, true, {{kName, kString}});
        Abbrev(abbrev, 10, kSubprogram, false,
               {{kDeclarationOf, kRef4}, {kLowPc, kAddrx}, {kHighPc, kUdata}});
        Abbrev(abbrev, 11, kSubprogram, false,
               {{kName, kString}, {kLowPc, kAddr}, {kHighPc, kData4}});
        Abbrev(abbrev, 12, kSubprogram, false,
               {{kName, kString}, {kDeclFile, kData1}, {kDeclLine, kData1}});
        abbrev.push_back(0);
        const std::size_t fourAbbrevs = abbrev.size();
        Abbrev(abbrev, 1, kCompileUnit, true,
               {{kName, kString}, {kStmtList, kSecOffset}, {kLowPc, kAddr}});
        Abbrev(abbrev, 2, kSubprogram, true,
               {{kName, kStrp}, {kLinkageName, kString}, {kRanges, kSecOffset}});
        Abbrev(abbrev, 3, kInlined, false,
               {{kOrigin, kRefAddr},
                {kLowPc, kAddr},
                {kHighPc, kAddr},
                {kCallFile, kData1},
                {kCallLine, kData2}});
        abbrev.push_back(0);

        const std::size_t helperName = str.size();
        PutString(str, "Helper");
        const std::size_t plainName = str.size();
        PutString(str, "plain");

        // .debug_addr: one address after the header.
        Put(addr, 8, 4);
        Put(addr, 5, 2);
        addr.push_back(4);
        addr.push_back(0);
        Put(addr, kBase + 0x1200, 4);

        // .debug_rnglists: header, one offset, then list 0 (by index) and list 1 (by offset).
        Bytes lists;
        Put(lists, 5, 2);
        lists.push_back(4);
        lists.push_back(0);
        Put(lists, 1, 4);
        Put(lists, 4, 4);   // list 0 lies 4 bytes after the base (12)
        lists.push_back(4); // offset_pair from the unit's base (0)
        PutUleb(lists, kBase + 0x1010);
        PutUleb(lists, kBase + 0x1030);
        lists.push_back(7); // start_length
        Put(lists, kBase + 0x1080, 4);
        PutUleb(lists, 0x10);
        lists.push_back(0);
        const std::size_t list1 = 4 + lists.size();
        lists.push_back(5); // base_address
        Put(lists, kBase + 0x1000, 4);
        lists.push_back(4);
        PutUleb(lists, 0x18);
        PutUleb(lists, 0x1c);
        lists.push_back(4);
        PutUleb(lists, 0x80);
        PutUleb(lists, 0x84);
        lists.push_back(0);
        Put(rnglists, lists.size(), 4);
        rnglists.insert(rnglists.end(), lists.begin(), lists.end());

        // .debug_ranges for the DWARF 4 unit.
        Put(ranges, 0xffffffff, 4);
        Put(ranges, kBase + 0x1400, 4);
        Put(ranges, 0, 4);
        Put(ranges, 0x40, 4);
        Put(ranges, 0, 8);

        // The DWARF 5 unit; DIE offsets count from the unit's start.
        Bytes unit;
        Put(unit, 0, 4); // length, patched
        Put(unit, 5, 2);
        unit.push_back(1); // DW_UT_compile
        unit.push_back(4);
        Put(unit, 0, 4); // abbreviations at 0
        std::map<std::string, std::size_t> at;
        std::map<std::string, std::size_t> refs;
        auto die = [&](std::uint64_t code, const char* label = nullptr) {
            if (label != nullptr) {
                at[label] = unit.size();
            }
            PutUleb(unit, code);
        };
        auto ref = [&](const char* label) {
            refs[label] = unit.size();
            Put(unit, 0, 4);
        };
        die(1);
        PutString(unit, "a.cpp");
        Put(unit, 0, 4);  // stmt_list
        Put(unit, 0, 4);  // low_pc: the base for offset pairs
        Put(unit, 8, 4);  // addr_base
        Put(unit, 12, 4); // rnglists_base
        die(2);
        PutString(unit, "app");
        die(3, "Helper");
        Put(unit, helperName, 4);
        PutString(unit, "_ZN3app6HelperEv");
        die(12, "Inner");
        PutString(unit, "Inner");
        unit.push_back(2); // inner.h
        unit.push_back(18);
        die(9);
        PutString(unit, "Widget");
        die(4, "Draw");
        PutString(unit, "Draw");
        unit.push_back(0); // end of Widget
        unit.push_back(0); // end of app
        die(5);
        PutString(unit, "_ZN3app5OuterEi@4"); // a stdcall C++ function
        Put(unit, kBase + 0x1000, 4);
        Put(unit, 0x100, 4);
        die(6);
        die(7);
        ref("Inner");
        PutUleb(unit, 0); // range list 0
        unit.push_back(1);
        unit.push_back(42);
        die(8);
        ref("Helper");
        Put(unit, list1, 4);
        PutUleb(unit, 2);
        unit.push_back(0); // end of the inlined Inner
        unit.push_back(0); // end of the lexical block
        unit.push_back(0); // end of Outer
        die(10);
        ref("Draw");
        PutUleb(unit, 0); // address 0 of .debug_addr
        PutUleb(unit, 0x10);
        die(11);
        PutString(unit, "Gone");
        Put(unit, 0, 4);
        Put(unit, 0x10, 4);
        unit.push_back(0); // end of the unit
        for (const auto& [label, offset] : refs) {
            PutAt(unit, offset, at.at(label), 4);
        }
        PutAt(unit, 0, unit.size() - 4, 4);
        const std::size_t innerOffset = at.at("Inner");
        info = unit;

        // The DWARF 4 unit.
        unit.clear();
        Put(unit, 0, 4);
        Put(unit, 4, 2);
        Put(unit, fourAbbrevs, 4);
        unit.push_back(4);
        PutUleb(unit, 1);
        PutString(unit, "b.c");
        Put(unit, fourLines, 4);
        Put(unit, kBase + 0x1400, 4);
        PutUleb(unit, 2);
        Put(unit, plainName, 4);
        PutString(unit, "plain@8"); // a stdcall C function's linkage name
        Put(unit, 0, 4);            // .debug_ranges at 0
        PutUleb(unit, 3);
        Put(unit, innerOffset, 4); // into the first unit
        Put(unit, kBase + 0x1410, 4);
        Put(unit, kBase + 0x1420, 4);
        unit.push_back(1); // b.h: DWARF 4 counts files from 1
        Put(unit, 5, 2);
        unit.push_back(0);
        unit.push_back(0);
        PutAt(unit, 0, unit.size() - 4, 4);
        info.insert(info.end(), unit.begin(), unit.end());
    }

    core::DwarfInfoSections Sections() const {
        core::DwarfInfoSections sections;
        sections.info = info;
        sections.abbrev = abbrev;
        sections.str = str;
        sections.addr = addr;
        sections.rnglists = rnglists;
        sections.ranges = ranges;
        return sections;
    }
};

} // namespace dwarf_fixture
