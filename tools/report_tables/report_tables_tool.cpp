#include "tools/report_tables/report_tables_tool.h"

#include "core/dwarf/dwarf_inline.h"
#include "core/dwarf/dwarf_lines.h"
#include "core/dwarf/report_tables.h"
#include "core/image/pe_image.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace tools {
namespace {

std::string Display(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

// A section the image lacks comes back as an empty span, so a missing section is not reported as
// an error here.
std::span<const std::uint8_t> Section(const core::PeImage& image, std::string_view name) {
    const core::PeSection* section = image.FindSection(name);
    return section != nullptr ? image.SectionData(*section) : std::span<const std::uint8_t>();
}

bool Write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what the stream still buffers and sets the fail bit when that goes wrong, so
    // the state is checked only afterwards. A failed open shows up in the same check.
    file.close();
    return !file.fail();
}

} // namespace

int RunReportTables(const std::vector<std::filesystem::path>& arguments, std::ostream& out,
                    std::ostream& err) {
    if (arguments.size() != 4) {
        err << "usage: report-tables IMAGE LINE LINE_STR INLINED\n";
        return 2;
    }
    const std::string name = Display(arguments[0]);
    std::ifstream input(arguments[0], std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(input)), {});
    const auto image = core::PeImage::Parse(bytes, core::PeLayout::File);
    // Iterating over the stream buffer leaves the stream's state alone, so a file that failed to
    // open is still marked as failed here. Testing this before the parse result keeps such a file
    // from being reported as "not a PE image".
    if (!input.good() && !input.eof()) {
        err << name << ": cannot be read\n";
        return 2;
    }
    if (!image) {
        err << name << ": not a PE image\n";
        return 2;
    }
    const core::DwarfLineTable lines = core::DwarfLineTable::Read(
        {Section(*image, ".debug_line"), Section(*image, ".debug_line_str"),
         Section(*image, ".debug_str")},
        image->ImageBase(), image->SizeOfImage());
    const core::InlineTable inlines = core::InlineTable::Read(*image, lines);
    const core::ReportTables tables = core::DeriveReportTables(lines, inlines, image->ImageBase());
    // In the order of the output arguments: entry i goes to arguments[i + 1], since arguments[0]
    // is the image.
    const std::pair<const std::vector<std::uint8_t>*, const char*> outputs[] = {
        {&tables.line, ".debug_line"},
        {&tables.lineStr, ".debug_line_str"},
        {&tables.inlined, ".debug_inlined"}};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!Write(arguments[i + 1], *outputs[i].first)) {
            err << Display(arguments[i + 1]) << ": cannot be written\n";
            // Files written in earlier rounds stay in place.
            return 2;
        }
        out << outputs[i].second << " " << outputs[i].first->size() << " bytes";
        out << (i + 1 < 3 ? ", " : "\n");
    }
    return 0;
}

} // namespace tools
