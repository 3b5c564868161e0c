// Lists what the x86 decoder makes of a PE file's code sections (or of a flat file), one line per
// instruction, for x86_decoder_oracle_test.py to compare with objdump:
//   ADDRESS<TAB>LENGTH<TAB>K|U<TAB>TARGET|-<TAB>TEXT
// (all numbers in hex; K for known, U for data).
//
// Usage: x86_decoder_listing FILE [--flat BASE] [--ranges]
// Without --ranges every code section is decoded from its start to its end. With --ranges,
// standard input holds lines "START END" (hex addresses) and each range is decoded on its own,
// the decoder seeing no byte at or after END, the way objdump decodes from one symbol to the
// next. --flat takes FILE as raw bytes loaded at BASE, a single code section.
#include "core/x86/x86_decoder.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

struct Section {
    std::uint32_t address = 0; // virtual address
    std::uint32_t size = 0;    // bytes present in the file
    std::size_t fileOffset = 0;
};

std::uint32_t Read32(const std::vector<std::uint8_t>& file, std::size_t at) {
    if (at + 4 > file.size()) {
        return 0;
    }
    return file[at] | (file[at + 1] << 8) | (file[at + 2] << 16) |
           (static_cast<std::uint32_t>(file[at + 3]) << 24);
}

std::uint16_t Read16(const std::vector<std::uint8_t>& file, std::size_t at) {
    if (at + 2 > file.size()) {
        return 0;
    }
    return static_cast<std::uint16_t>(file[at] | (file[at + 1] << 8));
}

// The code sections of a PE32 file; nothing when it is not one.
std::optional<std::vector<Section>> CodeSections(const std::vector<std::uint8_t>& file) {
    if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') {
        return std::nullopt;
    }
    const std::size_t pe = Read32(file, 0x3c);
    if (pe + 24 > file.size() || std::memcmp(&file[pe], "PE\0\0", 4) != 0) {
        return std::nullopt;
    }
    const std::uint16_t count = Read16(file, pe + 6);
    const std::uint16_t optionalSize = Read16(file, pe + 20);
    const std::size_t optional = pe + 24;
    if (Read16(file, optional) != 0x10b) {
        return std::nullopt;
    }
    const std::uint32_t imageBase = Read32(file, optional + 28);
    std::vector<Section> sections;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t header = optional + optionalSize + i * 40;
        if (header + 40 > file.size()) {
            return std::nullopt;
        }
        const std::uint32_t virtualSize = Read32(file, header + 8);
        const std::uint32_t rva = Read32(file, header + 12);
        const std::uint32_t rawSize = Read32(file, header + 16);
        const std::uint32_t rawOffset = Read32(file, header + 20);
        const std::uint32_t characteristics = Read32(file, header + 36);
        const bool code = (characteristics & 0x00000020) || (characteristics & 0x20000000);
        if (!code || rawOffset >= file.size()) {
            continue;
        }
        std::uint32_t size = virtualSize != 0 && virtualSize < rawSize ? virtualSize : rawSize;
        size = static_cast<std::uint32_t>(std::min<std::size_t>(size, file.size() - rawOffset));
        sections.push_back({imageBase + rva, size, rawOffset});
    }
    return sections;
}

void List(std::span<const std::uint8_t> bytes, std::uint32_t address) {
    std::size_t offset = 0;
    char text[core::kX86TextCapacity];
    while (offset < bytes.size()) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(offset);
        const core::X86Instruction insn = core::DecodeX86(bytes.subspan(offset), at, text);
        if (insn.hasTarget) {
            std::printf("%" PRIx32 "\t%x\t%c\t%" PRIx32 "\t%s\n", at, insn.length,
                        insn.known ? 'K' : 'U', insn.target, text);
        } else {
            std::printf("%" PRIx32 "\t%x\t%c\t-\t%s\n", at, insn.length, insn.known ? 'K' : 'U',
                        text);
        }
        offset += insn.length;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [--flat BASE] [--ranges]\n", argv[0]);
        return 2;
    }
    std::optional<std::uint32_t> flatBase;
    bool ranges = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--flat") == 0 && i + 1 < argc) {
            flatBase = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 16));
        } else if (std::strcmp(argv[i], "--ranges") == 0) {
            ranges = true;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
    std::vector<Section> sections;
    if (flatBase) {
        sections.push_back({*flatBase, static_cast<std::uint32_t>(file.size()), 0});
    } else if (auto found = CodeSections(file)) {
        sections = *found;
    } else {
        std::fprintf(stderr, "%s is not a PE32 file\n", argv[1]);
        return 2;
    }
    std::span<const std::uint8_t> all(file);
    if (!ranges) {
        for (const Section& s : sections) {
            List(all.subspan(s.fileOffset, s.size), s.address);
        }
        return 0;
    }
    unsigned long start = 0, end = 0;
    while (std::scanf("%lx %lx", &start, &end) == 2) {
        bool found = false;
        for (const Section& s : sections) {
            if (start >= s.address && end <= s.address + s.size && start <= end) {
                List(all.subspan(s.fileOffset + (start - s.address), end - start),
                     static_cast<std::uint32_t>(start));
                found = true;
                break;
            }
        }
        if (!found) {
            std::fprintf(stderr, "range %lx-%lx lies in no code section\n", start, end);
            return 2;
        }
    }
    return 0;
}
