// Text into a buffer the caller owns. Nothing here allocates, so the crash path can write its
// report, its disassembly and its paths after a failure that left the heap unusable.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace core {

// Appends text to a fixed buffer of UTF-8 (char) or UTF-16 (char16_t) code units. What does not
// fit is cut off at a whole character (in front of a UTF-8 continuation byte, or of the low half
// of a surrogate pair) and remembered in Truncated(); the buffer is never overrun. Numbers and
// the conversions are written in UTF-8 only: the UTF-16 writer puts paths together.
template <typename Char> class BasicTextWriter {
public:
    explicit BasicTextWriter(std::span<Char> buffer) noexcept : buffer_(buffer) {}

    void Append(std::basic_string_view<Char> text) noexcept;
    void Append(Char c) noexcept { Append(std::basic_string_view<Char>(&c, 1)); }

    // `digits` upper-case hex digits (at most 8).
    void AppendHex(std::uint32_t value, int digits = 8) noexcept requires std::same_as<Char, char>;
    // Lower-case hex digits, at least `digits` (at most 8) with zeros in front: by default
    // without leading zeros, as thread IDs are written.
    void AppendLowerHex(std::uint32_t value,
                        int digits = 1) noexcept requires std::same_as<Char, char>;
    void AppendDecimal(std::uint64_t value) noexcept requires std::same_as<Char, char>;
    // `value` with at least `width` digits, zeros in front.
    void AppendDecimal(std::uint64_t value, int width) noexcept requires std::same_as<Char, char>;
    // UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
    void AppendUtf16(std::u16string_view text) noexcept requires std::same_as<Char, char>;
    // Text from outside the reporter (names from the system, descriptions, the command line,
    // exception messages), by the one rule that keeps a report's lines its own: every control
    // character (C0, DEL, C1, and the line and paragraph separators U+2028 and U+2029) becomes a
    // blank, so such text can never end a line or start a report, and so does every
    // bidirectional control and mark (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
    // U+2069), so it cannot reorder what a reader sees around it; an invalid UTF-8 sequence or
    // an unpaired surrogate becomes U+FFFD. Each character becomes exactly one.
    void AppendOutsideText(std::string_view utf8) noexcept requires std::same_as<Char, char>;
    void AppendOutsideUtf16(std::u16string_view text) noexcept requires std::same_as<Char, char>;
    // At most `maxCharacters` characters of it; a longer text ends in the cut marker after them.
    void AppendOutsideUtf16(std::u16string_view text,
                            std::size_t maxCharacters) noexcept requires std::same_as<Char, char>;

    std::basic_string_view<Char> View() const noexcept { return {buffer_.data(), size_}; }
    std::size_t Size() const noexcept { return size_; }
    bool Truncated() const noexcept { return truncated_; }
    // Forgets everything written so far.
    void Clear() noexcept {
        size_ = 0;
        truncated_ = false;
    }

    // For text laid out in place by other means: the room left, the buffer's unwritten part,
    // taking `count` units of it as written (at most the room), and marking a cut.
    std::size_t Room() const noexcept { return buffer_.size() - size_; }
    std::span<Char> Rest() const noexcept { return buffer_.subspan(size_); }
    void Advance(std::size_t count) noexcept { size_ += count < Room() ? count : Room(); }
    void MarkTruncated() noexcept { truncated_ = true; }

private:
    void AppendHexDigits(std::uint32_t value, int digits,
                         bool upper) noexcept requires std::same_as<Char, char>;
    void AppendCodePoint(std::uint32_t point) noexcept requires std::same_as<Char, char>;

    std::span<Char> buffer_;
    std::size_t size_ = 0;
    bool truncated_ = false;
};

using TextWriter = BasicTextWriter<char>;
using Utf16TextWriter = BasicTextWriter<char16_t>;

// The room for text in a buffer that also holds the zero after it: all but its last element.
template <typename Char> std::span<Char> RoomBeforeZero(std::span<Char> buffer) noexcept {
    return buffer.first(buffer.empty() ? 0 : buffer.size() - 1);
}

// Outside text that is shown elsewhere than in the report, kept in UTF-16 (the exception box's
// title and message name the executable): each character the outside-text rule makes a blank
// becomes one, in place.
void BlankOutsideControls(std::span<char16_t> text) noexcept;

// The end of outside text cut short: "... (N more characters)", N counting what is left out.
void AppendCutMarker(TextWriter& out, std::size_t moreCharacters) noexcept;

// The number of characters (code points, an invalid byte counting as one) of UTF-8 text.
std::size_t CharacterCount(std::string_view utf8) noexcept;

// The UTF-8 `text` appended to `out` as UTF-16; an invalid sequence becomes U+FFFD. Grows `out`
// only beyond its capacity, so a string reserved ahead is filled without allocation.
void AppendUtf8AsUtf16(std::string_view text, std::u16string& out);

} // namespace core
