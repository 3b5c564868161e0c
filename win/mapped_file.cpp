/*
 * Opens a file, checks its size and maps it read-only, returning early with an empty result when a
 * step fails.
 */
#include "win/mapped_file.h"

namespace win {

MappedFile MapFileForReading(const wchar_t* path, std::uint64_t maxSize) {
    MappedFile mapped;
    const ScopedFileHandle file(::CreateFileW(path, GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    // Empty files are turned away here because Windows cannot create a mapping of zero length.
    if (!file || !::GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 ||
        static_cast<std::uint64_t>(size.QuadPart) > maxSize) {
        return mapped;
    }
    const ScopedKernelHandle mapping(
        ::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping) {
        return mapped;
    }
    // If this fails, the size is still set, but Bytes() checks the view and returns an empty span.
    mapped.view.reset(::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    mapped.size = static_cast<std::size_t>(size.QuadPart);
    return mapped;
}

} // namespace win
