// The start-up check that the executable's file is still the one its build produced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace crash {

// What the check found in a file.
enum class IntegrityVerdict {
    ChecksumMatches, // the stored header checksum equals the file's
    NoChecksum,      // the header's checksum field holds 0: nothing to check
    NotReadable,     // the file cannot be opened, mapped or read as a PE image
    Mismatch,        // the file was changed after its checksum was stored
};

// Whether a start with this verdict goes on: every verdict but a mismatch.
constexpr bool Passes(IntegrityVerdict verdict) {
    return verdict != IntegrityVerdict::Mismatch;
}

// Reads the file's next bytes into `buffer`: how many it read (0 at the file's end), or nothing
// when the read failed.
using ReadNextBytes = std::function<std::optional<std::size_t>(std::span<std::uint8_t> buffer)>;

// Compares the header checksum of a file of `size` bytes whose content `read` yields from its
// start. A read that fails, or a file that ends before `size` bytes (it shrank), is NotReadable.
// The header must lie in the first 64 KiB, as every linker puts it.
IntegrityVerdict CheckImageContent(std::uint64_t size, const ReadNextBytes& read);

// Reads the file at `path` (of any length) and compares its header checksum.
IntegrityVerdict CheckImage(const std::u16string& path);

// Checks the running executable (when CheckFileCrc asks for it). On a mismatch it shows
// BitFaultMsg in a message box and ends the process with exit code 0; otherwise it returns.
void RunIntegrityCheck();

} // namespace crash
