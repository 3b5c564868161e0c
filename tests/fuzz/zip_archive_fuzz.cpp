// The ZIP reader over arbitrary bytes: the directory, every member's extraction and the inflate
// of the whole input as a raw stream. Besides what the sanitizers catch, a member that comes out
// has the size its directory entry gives and never exceeds the cap.
#include "core/archive/zip_archive.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    constexpr std::size_t kLimit = 1 << 20; // keeps each run fast; the cap's check is the same
    std::vector<std::uint8_t> out;
    if (core::Inflate(bytes, kLimit, out) == core::ZipError::None) {
        Check(out.size() <= kLimit);
    }
    core::ZipError error = core::ZipError::None;
    const auto archive = core::ZipArchive::Open(bytes, error);
    Check(archive.has_value() == (error == core::ZipError::None));
    if (!archive) {
        return 0;
    }
    for (const core::ZipMember& member : archive->Members()) {
        if (archive->Extract(member, out, kLimit) == core::ZipError::None) {
            Check(out.size() == member.size && out.size() <= kLimit);
        }
        (void)archive->FindByFileName(member.name);
    }
    return 0;
}
