#include "launcher/tail_tag_reader.h"

#include "core/launch/tail_tag.h"
#include "launcher/trace.h"
#include "win/scoped_handle.h"
#include "win/text_encoding.h"
#include "win/wide.h"

#include <array>
#include <cstdint>
#include <new>
#include <optional>

namespace launcher {
namespace {

using Window = std::array<std::uint8_t, core::kTailWindowSize>;

// Reads only the last 512 bytes: memory stays flat and files of any size work. Other readers
// may share the file, writers may not, so a file being written gives no window.
std::optional<Window> ReadWindow(const std::u16string& path) {
    win::ScopedFileHandle file(::CreateFileW(win::Wide(path), GENERIC_READ, FILE_SHARE_READ,
                                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                             nullptr));
    LARGE_INTEGER size;
    if (!file || !::GetFileSizeEx(file.get(), &size) ||
        size.QuadPart < static_cast<LONGLONG>(core::kTailWindowSize)) {
        return std::nullopt;
    }
    LARGE_INTEGER position;
    position.QuadPart = size.QuadPart - static_cast<LONGLONG>(core::kTailWindowSize);
    Window window{};
    DWORD read = 0;
    if (!::SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN) ||
        !::ReadFile(file.get(), window.data(), static_cast<DWORD>(window.size()), &read, nullptr) ||
        read != window.size()) {
        return std::nullopt;
    }
    return window;
}

// The window's bytes as the system's ANSI code page decodes them.
std::u16string DecodeAnsi(std::span<const std::uint8_t> bytes) {
    const std::wstring text =
        win::Decode(CP_ACP, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    return win::FromWide(text.data(), text.size());
}

} // namespace

std::u16string ReadTailText(const std::u16string& path) {
    std::u16string result;
    try {
        const std::optional<Window> window = ReadWindow(path);
        if (!window) {
            return result;
        }
        const std::u16string text = DecodeAnsi(core::WindowTextBytes(*window));
        result = core::TailResult(text);
        TraceDebug(u"Buf:" + text + u" Result: " + result);
    } catch (const std::bad_alloc&) {
        // Only exhausted memory gets here; the result stands as it was.
    }
    return result;
}

std::u16string ExtractInsurSwitch(const std::u16string& path) {
    try {
        return core::InsurSwitchFromText(ReadTailText(path));
    } catch (const std::bad_alloc&) {
        return {};
    }
}

} // namespace launcher
