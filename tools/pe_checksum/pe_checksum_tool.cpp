#include "tools/pe_checksum/pe_checksum_tool.h"

#include "core/image/pe_checksum.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace tools {
namespace {

// kPrint also stands for "no option seen yet" while the arguments are read.
enum class Mode { kPrint, kStamp, kVerify };

std::string Hex(std::uint32_t value) {
    // "0x", eight digits and the NUL.
    char text[11];
    std::snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

// u8string gives char8_t, so the UTF-8 bytes are copied one by one into a plain string.
std::string Display(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

bool WriteChecksum(const std::filesystem::path& path, std::size_t offset, std::uint32_t value) {
    // Opened for reading too, because opening for output alone would empty the file.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // Lowest byte first, as PE fields are stored: 0x00012345 becomes 45 23 01 00.
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8),
                           static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes, sizeof(bytes));
    // Closed before the check, so that a failed flush counts as well as a failed open, seek or
    // write.
    file.close();
    return !file.fail();
}

} // namespace

int RunPeChecksum(const std::vector<std::filesystem::path>& arguments, std::ostream& out,
                  std::ostream& err) {
    Mode mode = Mode::kPrint;
    const std::filesystem::path* file = nullptr;
    for (const auto& argument : arguments) {
        // A second option, even the same one, no longer finds kPrint and ends in the usage text.
        if (argument == "--stamp" && mode == Mode::kPrint) {
            mode = Mode::kStamp;
        } else if (argument == "--verify" && mode == Mode::kPrint) {
            mode = Mode::kVerify;
        } else if (!file && !argument.empty() && argument.native()[0] != '-') {
            file = &argument;
        } else {
            // Drops a name already taken, so that the check below reports wrong usage.
            file = nullptr;
            break;
        }
    }
    if (!file) {
        err << "usage: pe-checksum [--stamp | --verify] FILE\n";
        return 2;
    }

    const std::string name = Display(*file);
    std::ifstream input(*file, std::ios::binary);
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(input)), {});
    // A failed open sets failbit without eofbit and is caught here.
    if (!input.good() && !input.eof()) {
        err << name << ": cannot be read\n";
        return 2;
    }
    input.close();
    const auto offset = core::PeChecksumOffset(image);
    if (!offset) {
        err << name << ": not a PE image\n";
        return 2;
    }
    const std::uint32_t stored = core::StoredPeChecksum(image, *offset);
    const std::uint32_t computed = core::ComputePeChecksum(image, *offset);

    if (mode == Mode::kStamp) {
        if (!WriteChecksum(*file, *offset, computed)) {
            err << name << ": cannot be written\n";
            return 2;
        }
        out << name << ": stamped " << Hex(computed) << " (was " << Hex(stored) << ")\n";
        return 0;
    }
    out << name << ": stored " << Hex(stored) << ", computed " << Hex(computed) << "\n";
    // Without --verify a mismatch is only printed and the exit code stays 0.
    if (mode == Mode::kVerify && stored != computed) {
        err << name << ": checksum mismatch\n";
        return 1;
    }
    return 0;
}

} // namespace tools
