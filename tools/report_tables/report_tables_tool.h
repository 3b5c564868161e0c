// The report-tables build tool, apart from how the platform hands over its arguments.
#pragma once

#include <filesystem>
#include <ostream>
#include <vector>

namespace tools {

// Runs `report-tables IMAGE LINE LINE_STR INLINED`: reads the unstripped PE file IMAGE and
// writes the sections the shipped copy keeps (.debug_line, .debug_line_str, .debug_inlined)
// into the three files, printing their sizes. Returns 0, or 2 on a usage error or a file that
// cannot be read as a PE image or written.
int RunReportTables(const std::vector<std::filesystem::path>& arguments, std::ostream& out,
                    std::ostream& err);

} // namespace tools
