// A whole file mapped for reading.
#pragma once

#include "win/scoped_handle.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace win {

// The view of a file mapped whole and read-only; unmapped when it goes.
struct MappedFile {
    ScopedMappedView view;
    std::size_t size = 0;

    std::span<const std::uint8_t> Bytes() const {
        return {static_cast<const std::uint8_t*>(view.get()), view ? size : 0};
    }
};

// Opens `path` for reading (others may read and delete it meanwhile) and maps it whole; an
// empty mapping when it cannot, is empty or is larger than `maxSize` bytes. The view stays
// valid after the file and the mapping handles are closed.
MappedFile MapFileForReading(const wchar_t* path, std::uint64_t maxSize);

} // namespace win
