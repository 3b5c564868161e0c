#include "core/image/coff_symbols.h"

#include "tests/core/image/pe_test_image.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using test_pe::Bytes;

constexpr std::uint16_t kFunction = 0x20;
constexpr std::uint8_t kExternal = 2;
constexpr std::uint8_t kStatic = 3;

// .text at 0x1000 (0x100 bytes), .data at 0x2000, a second code section at 0x3000 (0x40).
test_pe::Image Symbols() {
    test_pe::Image image;
    image.sections.push_back({".text", 0x1000, Bytes(0x100, 0x90)});
    image.sections.push_back({".data", 0x2000, Bytes(0x10, 0), test_pe::kData});
    image.sections.push_back({".text2", 0x3000, Bytes(0x40, 0x90)});
    image.symbols = {
        {"_first", 0x00, 1, kFunction, kStatic, 1},
        {"_alias_static", 0x20, 1, kFunction, kStatic},
        {"_alias_ext", 0x20, 1, kFunction, kExternal},
        // Hand-written assembly: external, without a type.
        {"___chkstk_ms", 0x40, 1, 0, kExternal},
        // Where another object file's code begins; no function starts there.
        {".text", 0x60, 1, 0, kStatic, 1},
        {"_after_gap", 0x80, 1, kFunction, kExternal},
        {"_label", 0x90, 1, 0, kStatic},
        {"_last", 0xa0, 1, kFunction, kExternal},
        {"__ZN5crash7InstallEv", 0xb0, 1, kFunction, kExternal},
        {"_other", 0x00, 3, kFunction, kStatic},
        // Not functions, or not anywhere.
        {"_data", 0x00, 2, 0, kExternal},
        {"_undefined", 0x00, 0, kFunction, kExternal},
        {"_absolute", 0x1234, -1, kFunction, kExternal},
        {"_beyond", 0x100, 1, kFunction, kExternal},
        {"_no_section", 0x00, 9, kFunction, kExternal},
    };
    return image;
}

struct Expected {
    std::uint32_t rva;
    std::uint32_t size;
    std::string name;
};

TEST(FunctionTable, FunctionsRunToTheNextSymbolOrTheSectionEnd) {
    const Bytes file = test_pe::Build(Symbols());
    const auto image = core::PeImage::Parse(file, core::PeLayout::File);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(core::ReadCoffSymbols(*image).size(), Symbols().symbols.size())
        << "auxiliary records are not symbols";

    const core::FunctionTable table = core::FunctionTable::Read(*image);
    const std::vector<Expected> expected = {
        {0x1000, 0x20, "_first"},
        {0x1020, 0x20, "_alias_ext"}, // aliases: the external one first
        {0x1020, 0x20, "_alias_static"},
        {0x1040, 0x20, "___chkstk_ms"},
        {0x1080, 0x10, "_after_gap"},
        {0x10a0, 0x10, "_last"},
        {0x10b0, 0x50, "__ZN5crash7InstallEv"},
        {0x3000, 0x40, "_other"},
    };
    ASSERT_EQ(table.Functions().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(table.Functions()[i].rva, expected[i].rva);
        EXPECT_EQ(table.Functions()[i].size, expected[i].size);
        EXPECT_EQ(table.Functions()[i].name, expected[i].name);
    }

    struct Lookup {
        std::uint32_t rva;
        const char* name; // null: no function
    };
    const Lookup lookups[] = {
        {0x0fff, nullptr},  {0x1000, "_first"},
        {0x101f, "_first"}, {0x1020, "_alias_ext"},
        {0x1065, nullptr},  {0x108f, "_after_gap"},
        {0x1090, nullptr},  {0x10ff, "__ZN5crash7InstallEv"},
        {0x1100, nullptr},  {0x2000, nullptr},
        {0x303f, "_other"}, {0x3040, nullptr},
    };
    for (const Lookup& lookup : lookups) {
        SCOPED_TRACE(lookup.rva);
        const core::FunctionSymbol* found = table.Find(lookup.rva);
        if (lookup.name == nullptr) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->name, lookup.name);
        }
    }
}

TEST(FunctionTable, NoSymbolTableNoFunctions) {
    test_pe::Image description = Symbols();
    description.symbolTable = false;
    const Bytes file = test_pe::Build(description);
    const auto image = core::PeImage::Parse(file, core::PeLayout::File);
    ASSERT_TRUE(image.has_value());
    EXPECT_TRUE(core::FunctionTable::Read(*image).Functions().empty());
    EXPECT_EQ(core::FunctionTable::Read(*image).Find(0x1000), nullptr);
}

TEST(FunctionTable, CorruptTablesNeverReadOutside) {
    test_pe::Layout layout;
    const Bytes good = test_pe::Build(Symbols(), &layout);
    // Every byte of the symbol and string tables set to each of a few values in turn.
    for (std::size_t at = layout.symbolTable; at < good.size(); ++at) {
        for (const std::uint8_t value : std::initializer_list<std::uint8_t>{0x00, 0x7f, 0xff}) {
            Bytes bytes = good;
            bytes[at] = value;
            const auto image = core::PeImage::Parse(bytes, core::PeLayout::File);
            ASSERT_TRUE(image.has_value());
            const core::FunctionTable table = core::FunctionTable::Read(*image);
            for (const core::FunctionSymbol& f : table.Functions()) {
                ASSERT_GT(f.size, 0u);
                ASSERT_EQ(table.Find(f.rva + f.size - 1)->rva, f.rva);
            }
        }
    }
}

TEST(DisplaySymbolName, ShowsNamesAsTheBinaryUtilitiesDo) {
    struct Case {
        const char* stored;
        bool leadingUnderscore;
        const char* shown;
    };
    const Case cases[] = {
        {"_main", true, "main"},
        {"___chkstk_ms", true, "__chkstk_ms"},
        {"__ZN5crash7InstallEv", true, "crash::Install()"},
        {"__ZN1AC2Ev", true, "A::A()"},
        {"__ZN5crash12_GLOBAL__N_111OnTerminateEv.cold", true,
         "crash::(anonymous namespace)::OnTerminate() [clone .cold]"},
        {"_wWinMain@16", true, "wWinMain@16"},
        {"__ZN5crash12_GLOBAL__N_114ComposerThreadEPv@4", true,
         "crash::(anonymous namespace)::ComposerThread(void*)@4"},
        {"@fastcall@8", true, "@fastcall@8"},
        {"_foo.part.0", true, "foo.part.0"},
        {"__Zgarbage", true, "_Zgarbage"},
        {"_i", true, "i"}, // a C name, not the mangled type "int"
        {".text", true, ".text"},
        {"", true, ""},
        {"_", true, "_"},
        {"_ZN5crash7InstallEv", false, "crash::Install()"},
        {"_main", false, "_main"},
        {"main", false, "main"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(core::DisplaySymbolName(c.stored, c.leadingUnderscore), c.shown);
    }
}

TEST(WithoutStdcallSuffix, DropsOnlyAnArgumentSize) {
    const std::pair<const char*, const char*> cases[] = {
        {"_wWinMain@16", "_wWinMain"},
        {"__ZN4live14SleepingThreadEPv@4", "__ZN4live14SleepingThreadEPv"},
        {"@fastcall@8", "@fastcall"},
        {"@8", "@8"},
        {"name@", "name@"},
        {"name@x4", "name@x4"},
        {"main", "main"},
    };
    for (const auto& [stored, shown] : cases) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(core::WithoutStdcallSuffix(stored), shown);
    }
}

} // namespace
