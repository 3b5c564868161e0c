// The start-up check that the executable's file is still the one its build produced.
#pragma once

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

// Maps the file at `path` (of any length) read-only and compares its header checksum.
IntegrityVerdict CheckImage(const std::u16string& path);

// Checks the running executable (when CheckFileCrc asks for it). On a mismatch it shows
// BitFaultMsg in a message box and ends the process with exit code 0; otherwise it returns.
void RunIntegrityCheck();

} // namespace crash
