#include "core/image/pe_image.h"

#include "tests/core/image/pe_test_image.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using test_pe::Bytes;

test_pe::Image TwoSections() {
    test_pe::Image image;
    image.sections.push_back({".text", 0x1000, Bytes(0x30, 0xcc), test_pe::kCode, 0x28});
    image.sections.push_back({".debug_line_str", 0x2000, {'a', 'b', 'c', 0}, test_pe::kDebug});
    image.symbols.push_back({"_main", 0x10});
    return image;
}

std::string Text(std::span<const std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(PeImage, ReadsHeadersSectionsAndTables) {
    const test_pe::Image description = TwoSections();
    test_pe::Layout layout;
    const Bytes file = test_pe::Build(description, &layout);
    const auto image = core::PeImage::Parse(file, core::PeLayout::File);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->Machine(), core::kMachineI386);
    EXPECT_EQ(image->ImageBase(), test_pe::kImageBase);
    EXPECT_EQ(image->SizeOfImage(), 0x3000u);
    ASSERT_EQ(image->Sections().size(), 2u);
    // The long name comes from the string table, through "/4".
    EXPECT_EQ(image->Sections()[1].name, ".debug_line_str");
    EXPECT_EQ(image->FindSection(".debug_line_str"), &image->Sections()[1]);
    EXPECT_TRUE(image->Sections()[0].IsCode());
    EXPECT_FALSE(image->Sections()[1].IsCode());

    // A file's section data stops at the virtual size; the rest of the raw size is padding.
    EXPECT_EQ(image->SectionData(image->Sections()[0]).size(), 0x28u);
    EXPECT_EQ(Text(image->SectionData(image->Sections()[1])), std::string("abc\0", 4));
    EXPECT_EQ(image->SectionAt(0x1027), &image->Sections()[0]);
    EXPECT_EQ(image->SectionAt(0x1028), nullptr);
    EXPECT_EQ(Text(image->At(0x2001, 2)), "bc");
    EXPECT_TRUE(image->At(0x2001, 4).empty()) << "runs past the section's data";
    EXPECT_EQ(image->At(0, 2)[0], 'M') << "the headers are addressable too";

    EXPECT_EQ(image->SymbolTable().size(), 18u);
    EXPECT_EQ(image->SymbolTable().data(), file.data() + layout.symbolTable);
    EXPECT_EQ(image->StringAt(4), ".debug_line_str");
    EXPECT_FALSE(image->StringAt(0).has_value()) << "offsets below 4 are the table's size";
    EXPECT_FALSE(image->StringAt(1000).has_value());
}

TEST(PeImage, ReadsAMappedImageAtItsAddresses) {
    const test_pe::Image description = TwoSections();
    test_pe::Layout layout;
    const Bytes mapped = test_pe::Map(test_pe::Build(description, &layout), description, layout);
    const auto image = core::PeImage::Parse(mapped, core::PeLayout::Loaded);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(Text(image->At(0x2000, 3)), "abc");
    EXPECT_EQ(image->SectionData(image->Sections()[0]).data(), mapped.data() + 0x1000);
    // The string table is not mapped: no symbols, and long names stay as written.
    EXPECT_TRUE(image->SymbolTable().empty());
    EXPECT_EQ(image->Sections()[1].name, "/4");
}

TEST(PeImage, ReadsPe32Plus) {
    test_pe::Image description = TwoSections();
    description.plus = true;
    description.machine = 0x8664;
    description.imageBase = 0x140000000;
    const Bytes file = test_pe::Build(description);
    const auto image = core::PeImage::Parse(file, core::PeLayout::File);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->ImageBase(), 0x140000000u);
    EXPECT_EQ(image->SizeOfImage(), 0x3000u);
    EXPECT_EQ(image->Sections().size(), 2u);
}

TEST(PeImage, RejectsWhatIsNotAnImage) {
    const Bytes good = test_pe::Build(TwoSections());
    struct Case {
        const char* name;
        Bytes bytes;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"only MZ", {'M', 'Z'}},
        {"no MZ", good},
        {"e_lfanew beyond the end", good},
        {"no PE signature", good},
        {"unknown optional header", good},
        {"cut inside the optional header", Bytes(good.begin(), good.begin() + 0x40 + 24 + 60)},
    };
    cases[2].bytes[0] = 'X';
    test_pe::PutAt(cases[3].bytes, 0x3c, 0xfffffff0, 4);
    cases[4].bytes[0x41] = 'X';
    test_pe::PutAt(cases[5].bytes, 0x40 + 24, 0x107, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(core::PeImage::Parse(c.bytes, core::PeLayout::File).has_value());
    }
}

TEST(PeHeaders, SectionTableEndsAfterTheEntriesTheLoaderReads) {
    test_pe::Layout layout;
    Bytes file = test_pe::Build(TwoSections(), &layout);
    const auto headers = core::ReadPeHeaders(file);
    ASSERT_TRUE(headers.has_value());
    const std::size_t end = headers->SectionTableEnd();
    EXPECT_EQ(end, layout.sectionTable + 2 * 40);
    // The last entry is read from bytes that end there, and not from one byte fewer.
    const std::span<const std::uint8_t> bytes(file);
    EXPECT_TRUE(core::ReadSectionHeader(bytes.first(end), *headers, 1).has_value());
    EXPECT_FALSE(core::ReadSectionHeader(bytes.first(end - 1), *headers, 1).has_value());
    // A count past the loader's limit ends the table at the limit.
    test_pe::PutAt(file, layout.peOffset + 4 + 2, 0xffff, 2);
    EXPECT_EQ(core::ReadPeHeaders(file)->SectionTableEnd(),
              layout.sectionTable + core::kMaxPeSections * 40);
}

// Whatever the headers claim, every span the image hands out lies inside the bytes.
void ExpectInside(const core::PeImage& image, const Bytes& bytes) {
    auto inside = [&](std::span<const std::uint8_t> part) {
        return part.empty() || (part.data() >= bytes.data() &&
                                part.data() + part.size() <= bytes.data() + bytes.size());
    };
    EXPECT_TRUE(inside(image.SymbolTable()));
    EXPECT_TRUE(inside(image.StringTable()));
    for (const core::PeSection& section : image.Sections()) {
        EXPECT_TRUE(inside(image.SectionData(section)));
        EXPECT_TRUE(inside(image.From(section.virtualAddress)));
    }
}

TEST(PeImage, CorruptFieldsGiveLessNeverMore) {
    test_pe::Layout layout;
    const Bytes good = test_pe::Build(TwoSections(), &layout);
    const std::size_t fileHeader = layout.peOffset + 4;
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint64_t value;
        int size;
    };
    const Case cases[] = {
        {"section count huge", fileHeader + 2, 0xffff, 2},
        {"symbol table beyond the end", fileHeader + 8, 0x7fffffff, 4},
        {"symbol count huge", fileHeader + 12, 0xffffffff, 4},
        {"optional header size huge", fileHeader + 16, 0xffff, 2},
        {"string table size huge", layout.stringTable, 0xffffffff, 4},
        {"section data beyond the end", layout.sectionTable + 20, 0xfffff000, 4},
        {"section raw size huge", layout.sectionTable + 16, 0xffffffff, 4},
        {"section virtual size huge", layout.sectionTable + 8, 0xffffffff, 4},
        {"section address at the top", layout.sectionTable + 12, 0xfffffff0, 4},
        {"long name offset huge", layout.sectionTable + 40, 0x3939392f, 4}, // "/999"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = good;
        test_pe::PutAt(bytes, c.offset, c.value, c.size);
        for (const core::PeLayout mode : {core::PeLayout::File, core::PeLayout::Loaded}) {
            if (const auto image = core::PeImage::Parse(bytes, mode)) {
                ExpectInside(*image, bytes);
            }
        }
    }

    // Cut short anywhere, the file parses as far as it goes.
    for (std::size_t size = 0; size < good.size(); size += 7) {
        const Bytes cut(good.begin(), good.begin() + size);
        if (const auto image = core::PeImage::Parse(cut, core::PeLayout::File)) {
            ExpectInside(*image, cut);
        }
    }
    const Bytes cut(good.begin(), good.begin() + layout.symbolTable + 10);
    const auto image = core::PeImage::Parse(cut, core::PeLayout::File);
    ASSERT_TRUE(image.has_value());
    EXPECT_TRUE(image->SymbolTable().empty()) << "a partial record is no record";
    EXPECT_EQ(image->Sections()[1].name, "/4") << "without the string table";
}

} // namespace
