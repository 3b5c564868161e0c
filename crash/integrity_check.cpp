#include "crash/integrity_check.h"

#include "core/image/pe_checksum.h"
#include "core/launch/path.h"
#include "core/report/settings.h"
#include "win/module_path.h"
#include "win/scoped_handle.h"
#include "win/system_library.h"
#include "win/wide.h"
#include "win/windows_api.h"

#include <algorithm>
#include <vector>

namespace crash {
namespace {

constexpr std::size_t kChunkSize = 64 * 1024;

// Fills `buffer` from `read`; false when a read fails or the file ends first.
bool ReadFully(const ReadNextBytes& read, std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const std::optional<std::size_t> got = read(buffer.subspan(filled));
        if (!got || *got == 0 || *got > buffer.size() - filled) {
            return false;
        }
        filled += *got;
    }
    return true;
}

} // namespace

IntegrityVerdict CheckImageContent(std::uint64_t size, const ReadNextBytes& read) {
    // Larger than any PE image can be.
    if (size == 0 || size > 0x7fffffff) {
        return IntegrityVerdict::NotReadable;
    }
    std::vector<std::uint8_t> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunkSize)));
    if (!ReadFully(read, buffer)) {
        return IntegrityVerdict::NotReadable;
    }
    const std::optional<std::size_t> offset = core::PeChecksumOffset(buffer);
    if (!offset) {
        return IntegrityVerdict::NotReadable;
    }
    const std::uint32_t stored = core::StoredPeChecksum(buffer, *offset);
    if (stored == 0) {
        return IntegrityVerdict::NoChecksum;
    }
    core::PeChecksumAccumulator sum(*offset);
    sum.Add(buffer);
    while (sum.size() < size) {
        const std::span<std::uint8_t> next(
            buffer.data(),
            static_cast<std::size_t>(std::min<std::uint64_t>(size - sum.size(), kChunkSize)));
        if (!ReadFully(read, next)) {
            return IntegrityVerdict::NotReadable;
        }
        sum.Add(next);
    }
    return sum.Result() == stored ? IntegrityVerdict::ChecksumMatches : IntegrityVerdict::Mismatch;
}

IntegrityVerdict CheckImage(const std::u16string& path) {
    // Every kind of sharing is offered, so that no other opener of the file (the loader's
    // image mapping among them) makes the open fail. The file is read, not mapped: a mapped
    // file that shrinks while it is summed would fault, and this runs before any failure
    // handling exists.
    const win::ScopedFileHandle file(
        ::CreateFileW(win::Wide(win::ExtendedLengthPath(path)), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) {
        return IntegrityVerdict::NotReadable;
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0) {
        return IntegrityVerdict::NotReadable;
    }
    return CheckImageContent(static_cast<std::uint64_t>(size.QuadPart),
                             [&](std::span<std::uint8_t> buffer) -> std::optional<std::size_t> {
                                 DWORD got = 0;
                                 if (!::ReadFile(file.get(), buffer.data(),
                                                 static_cast<DWORD>(buffer.size()), &got,
                                                 nullptr)) {
                                     return std::nullopt;
                                 }
                                 return got;
                             });
}

void RunIntegrityCheck() {
    if (!core::BooleanSetting(u"CheckFileCrc")) {
        return;
    }
    const std::u16string path = win::ModulePath();
    if (Passes(CheckImage(path))) {
        return;
    }
    const std::u16string_view name = core::FileNameOf(path);
    const std::u16string message = core::TextForUse(u"BitFaultMsg", {name, name, {}});
    win::PrepareThreadForWindows();
    // No caption: the system's default one.
    ::MessageBoxW(nullptr, win::Wide(message), nullptr, MB_ICONERROR | MB_OK);
    ::ExitProcess(0);
}

} // namespace crash
