// The report-triage command, apart from how the platform hands over its arguments.
#pragma once

#include <filesystem>
#include <ostream>
#include <vector>

namespace tools {

// Runs `report-triage [--json] [--show ID] [--since DATE] [--build BUILD] [--debug FILE]
// PATH...`; returns the exit code: 0 when anything could be read, 1 when nothing could, 2 on a
// usage error (or --show of a signature that no report has, or a --debug file that is no PE
// image).
int RunReportTriage(const std::vector<std::filesystem::path>& arguments, std::ostream& out,
                    std::ostream& err);

} // namespace tools
