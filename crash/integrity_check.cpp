#include "crash/integrity_check.h"

#include "core/pe_checksum.h"
#include "core/path.h"
#include "core/settings.h"
#include "win/module_path.h"
#include "win/scoped_handle.h"
#include "win/wide.h"
#include "win/windows_api.h"

#include <cstdint>
#include <optional>
#include <span>

namespace crash {
namespace {

// A read-only view of a whole file, unmapped when it goes out of scope.
class ScopedView {
public:
    explicit ScopedView(const void* address) : address_(address) {}
    ~ScopedView() {
        if (address_ != nullptr) {
            ::UnmapViewOfFile(address_);
        }
    }
    ScopedView(const ScopedView&) = delete;
    ScopedView& operator=(const ScopedView&) = delete;

    const std::uint8_t* bytes() const { return static_cast<const std::uint8_t*>(address_); }

private:
    const void* address_;
};

} // namespace

IntegrityVerdict CheckImage(const std::u16string& path) {
    // Every kind of sharing is offered, so that no other opener of the file (the loader's
    // image mapping among them) makes the open fail.
    const win::ScopedFileHandle file(
        ::CreateFileW(win::Wide(win::ExtendedLengthPath(path)), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return IntegrityVerdict::NotReadable;
    }
    LARGE_INTEGER size{};
    // Larger than a 32-bit process can map at once, and larger than any PE image can be.
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 || size.QuadPart > 0x7fffffff) {
        return IntegrityVerdict::NotReadable;
    }
    const win::ScopedKernelHandle mapping(
        ::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping) {
        return IntegrityVerdict::NotReadable;
    }
    const ScopedView view(::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    if (view.bytes() == nullptr) {
        return IntegrityVerdict::NotReadable;
    }

    const std::span<const std::uint8_t> image(view.bytes(),
                                              static_cast<std::size_t>(size.QuadPart));
    const std::optional<std::size_t> offset = core::PeChecksumOffset(image);
    if (!offset) {
        return IntegrityVerdict::NotReadable;
    }
    const std::uint32_t stored = core::StoredPeChecksum(image, *offset);
    if (stored == 0) {
        return IntegrityVerdict::NoChecksum;
    }
    return core::ComputePeChecksum(image, *offset) == stored ? IntegrityVerdict::ChecksumMatches
                                                             : IntegrityVerdict::Mismatch;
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
    // No caption: the system's default one.
    ::MessageBoxW(nullptr, win::Wide(message), nullptr, MB_ICONERROR | MB_OK);
    ::ExitProcess(0);
}

} // namespace crash
