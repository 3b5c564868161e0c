// The file operations of a bug report save, behind an interface: the save makes every call that
// changes or reads the file through it, so that a test can stop a save after any of its steps,
// or make one of them fail, and then look at what the file holds. The program uses the system's
// calls; nothing else in the program needs this header.
#pragma once

#include "win/windows_api.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace crash::detail {

// What a save needs to know of an open file.
struct FileFacts {
    std::uint32_t volume; // the volume's serial number and the file's index on it: which file
    std::uint64_t index;  // this is, whatever name it goes by
    // A regular file with this one name, opened by that name: not a folder, not a link and not
    // one of several hard links to the same content.
    bool plain;
};

class BugReportFileCalls {
public:
    enum class OpenMode { Existing, New };
    // Opens an existing file, or creates a new one (failing when the name is taken), for
    // reading and writing without sharing and without following a link in the file's own
    // place; INVALID_HANDLE_VALUE and the system's error code in `error` when that fails.
    virtual HANDLE Open(const wchar_t* path, OpenMode mode, DWORD& error) = 0;
    // The facts of `file`, opened by `path`; false when they cannot be read.
    virtual bool Facts(HANDLE file, const wchar_t* path, FileFacts& facts) = 0;
    virtual bool CreateFolder(const wchar_t* path) = 0;
    virtual bool Delete(const wchar_t* path) = 0;
    virtual bool Size(HANDLE file, std::uint64_t& size) = 0;
    // A mapping of the whole file for reading; null when that fails. The caller closes it.
    virtual HANDLE CreateMapping(HANDLE file) = 0;
    // A view of the mapping's bytes [offset, offset + size), `offset` a multiple of the system's
    // allocation granularity; null when that fails. The caller unmaps it.
    virtual const std::uint8_t* MapView(HANDLE mapping, std::uint64_t offset, std::size_t size) = 0;
    virtual bool Read(HANDLE file, std::uint64_t position, void* bytes, DWORD size,
                      DWORD& read) = 0;
    virtual bool Write(HANDLE file, std::uint64_t position, const void* bytes, DWORD size,
                       DWORD& written) = 0;
    // Cuts or extends the file to `size` bytes.
    virtual bool SetEnd(HANDLE file, std::uint64_t size) = 0;
    // Makes what was written so far reach the disk before anything written later.
    virtual bool Flush(HANDLE file) = 0;

protected:
    ~BugReportFileCalls() = default;
};

// The journal's header, in front of the bytes it records (see the save's source), here for the
// tests that forge one.
struct JournalHeader {
    std::array<char, 8> magic;
    std::uint64_t position;    // where the journal's bytes go in the file
    std::uint64_t dataSize;    // how many follow the header
    std::uint64_t lowestSize;  // the file's size at any moment of the save lies in
    std::uint64_t highestSize; // [lowestSize, highestSize]
    std::uint64_t checkedFrom; // prefixCrc covers the file's bytes [checkedFrom, position)
    std::uint64_t fileIndex;   // the file's FileFacts
    std::uint32_t volume;
    std::uint32_t prefixCrc;
    std::uint32_t dataCrc;
    std::uint32_t headerCrc; // of everything above
};
inline constexpr std::array<char, 8> kJournalMagic = {'B', 'R', 'J', 'O', 'U', 'R', 'N', '2'};
// A save makes its file at most one report longer. Reports of this program stay far below this;
// a larger one is saved without a journal, and a journal that records more is not applied.
inline constexpr std::uint64_t kMaxJournalGrowth = 16u << 20;

std::uint32_t JournalHeaderCrc(const JournalHeader& header) noexcept;

// The system's own calls.
BugReportFileCalls& SystemFileCalls() noexcept;

} // namespace crash::detail
