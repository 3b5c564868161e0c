#include "core/image/pe_exports.h"

#include "tests/core/image/pe_test_image.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using test_pe::Bytes;

// A DLL: code at 0x1000, its export directory at 0x2000, data at 0x3000.
test_pe::Image Dll() {
    test_pe::Image image;
    image.symbolTable = false;
    image.sections.push_back({".text", 0x1000, Bytes(0x100, 0xc3)});
    image.sections.push_back(
        {".edata", 0x2000,
         test_pe::ExportDirectory(0x2000, {0x1000, 0x1040, 0x1040, test_pe::kForwarder, 0x3000, 0},
                                  {{"Alpha", 0},
                                   {"Beta", 1},
                                   {"BetaAlias", 2},
                                   {"Forwarded", 3},
                                   {"OutOfRange", 9},
                                   {"DataExport", 4},
                                   {"Unused", 5}}),
         test_pe::kData});
    image.sections.push_back({".data", 0x3000, Bytes(0x10, 0), test_pe::kData});
    image.exportRva = 0x2000;
    image.exportSize = static_cast<std::uint32_t>(image.sections[1].data.size());
    return image;
}

TEST(ExportTable, NamesTheNearestExportInTheSameSection) {
    const test_pe::Image description = Dll();
    test_pe::Layout layout;
    const Bytes file = test_pe::Build(description, &layout);
    const Bytes mapped = test_pe::Map(file, description, layout);
    for (const auto& [bytes, mode] :
         {std::pair{&file, core::PeLayout::File}, std::pair{&mapped, core::PeLayout::Loaded}}) {
        SCOPED_TRACE(mode == core::PeLayout::File ? "file" : "mapped");
        const auto image = core::PeImage::Parse(*bytes, mode);
        ASSERT_TRUE(image.has_value());
        const core::ExportTable table = core::ExportTable::Read(*image);
        // Forwarders, names whose index is out of range and empty slots are left out.
        ASSERT_EQ(table.Exports().size(), 4u);
        EXPECT_EQ(table.Exports()[0].name, "Alpha");
        EXPECT_EQ(table.Exports()[1].name, "Beta");
        EXPECT_EQ(table.Exports()[2].name, "BetaAlias");
        EXPECT_EQ(table.Exports()[3].name, "DataExport");

        struct Case {
            std::uint32_t rva;
            const char* name; // null: none
        };
        const Case cases[] = {
            {0x0fff, nullptr}, {0x1000, "Alpha"}, {0x103f, "Alpha"}, {0x1040, "Beta"},
            {0x10ff, "Beta"},  {0x1100, nullptr}, {0x2010, nullptr}, {0x3004, "DataExport"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.rva);
            const core::PeExport* nearest = table.Nearest(*image, c.rva);
            if (c.name == nullptr) {
                EXPECT_EQ(nearest, nullptr);
            } else {
                ASSERT_NE(nearest, nullptr);
                EXPECT_EQ(nearest->name, c.name);
            }
        }
    }
}

TEST(ExportTable, CorruptDirectoriesNeverReadOutside) {
    const test_pe::Image description = Dll();
    test_pe::Layout layout;
    const Bytes good = test_pe::Build(description, &layout);
    const std::size_t start = layout.sectionData[1];
    for (std::size_t at = start; at < start + description.sections[1].data.size(); ++at) {
        for (const std::uint8_t value : std::initializer_list<std::uint8_t>{0x00, 0x20, 0xff}) {
            Bytes bytes = good;
            bytes[at] = value;
            const auto image = core::PeImage::Parse(bytes, core::PeLayout::File);
            ASSERT_TRUE(image.has_value());
            const core::ExportTable table = core::ExportTable::Read(*image);
            ASSERT_LE(table.Exports().size(), 7u);
            for (const core::PeExport& e : table.Exports()) {
                ASSERT_GE(e.name.data(), reinterpret_cast<const char*>(bytes.data()));
                ASSERT_LE(e.name.data() + e.name.size(),
                          reinterpret_cast<const char*>(bytes.data() + bytes.size()));
            }
        }
    }
    test_pe::Image noDirectory = description;
    noDirectory.exportRva = 0x9000;
    const Bytes file = test_pe::Build(noDirectory);
    const auto image = core::PeImage::Parse(file, core::PeLayout::File);
    EXPECT_TRUE(core::ExportTable::Read(*image).Exports().empty());
}

} // namespace
