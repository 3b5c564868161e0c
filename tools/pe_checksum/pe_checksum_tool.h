// The pe-checksum command, apart from how the platform hands over its arguments.
#pragma once

#include <filesystem>
#include <ostream>
#include <vector>

namespace tools {

// Runs `pe-checksum [--stamp|--verify] FILE`; returns the exit code: 0 on success, 1 when
// --verify finds a mismatch, 2 on a usage error or a file that cannot be read as a PE image.
int RunPeChecksum(const std::vector<std::filesystem::path>& arguments, std::ostream& out,
                  std::ostream& err);

} // namespace tools
