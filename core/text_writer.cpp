#include "core/text_writer.h"

#include <algorithm>

namespace core {
namespace {

// Upper case, then lower case.
constexpr char kHexDigits[] = "0123456789ABCDEF0123456789abcdef";

// Where text longer than `room` is cut so that no character is split.
std::size_t CutPoint(std::string_view text, std::size_t room) {
    while (room > 0 && (static_cast<unsigned char>(text[room]) & 0xc0) == 0x80) {
        --room;
    }
    return room;
}

std::size_t CutPoint(std::u16string_view text, std::size_t room) {
    const bool splitsPair = room > 0 && text[room] >= 0xdc00 && text[room] <= 0xdfff &&
                            text[room - 1] >= 0xd800 && text[room - 1] <= 0xdbff;
    return splitsPair ? room - 1 : room;
}

// The length of the UTF-8 sequence that starts with `lead`, 0 for a byte that starts none.
std::size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        return 2;
    }
    if (lead >= 0xe0 && lead <= 0xef) {
        return 3;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        return 4;
    }
    return 0;
}

// One character of UTF-8 text: its code point (U+FFFD for an invalid sequence, which then
// counts one byte) and its length in bytes.
struct Utf8Character {
    std::uint32_t point;
    std::size_t length;
};

Utf8Character DecodeUtf8(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = SequenceLength(lead);
    if (length == 1) {
        return {lead, 1};
    }
    if (length == 0 || at + length > text.size()) {
        return {0xfffd, 1};
    }
    std::uint32_t point = lead & (0xff >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xc0) != 0x80) {
            return {0xfffd, 1};
        }
        point = (point << 6) | (next & 0x3fu);
    }
    const std::uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (point < minimum || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
        return {0xfffd, 1};
    }
    return {point, length};
}

// What the outside-text rule turns into a blank: anything that could break a line, here or in
// whatever shows the report, and the bidirectional controls and marks, with which a name could
// make the text around it read in another order than the report's.
bool IsControl(std::uint32_t point) {
    return point < 0x20 || (point >= 0x7f && point <= 0x9f) || point == 0x2028 || point == 0x2029 ||
           point == 0x061c || point == 0x200e || point == 0x200f ||
           (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
}

// Calls `each` with every code point of UTF-16 text, an unpaired surrogate as U+FFFD, until it
// returns false.
template <typename F> void ForEachUtf16CodePoint(std::u16string_view text, F&& each) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t unit = text[i];
        if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
            text[i + 1] <= 0xdfff) {
            unit = 0x10000 + ((unit - 0xd800) << 10) + (text[i + 1] - 0xdc00u);
            ++i;
        } else if (unit >= 0xd800 && unit <= 0xdfff) {
            unit = 0xfffd;
        }
        if (!each(unit)) {
            return;
        }
    }
}

} // namespace

template <typename Char>
void BasicTextWriter<Char>::Append(std::basic_string_view<Char> text) noexcept {
    const std::size_t room = Room();
    if (text.size() > room) {
        text = text.substr(0, CutPoint(text, room));
        truncated_ = true;
    }
    for (Char c : text) {
        buffer_[size_++] = c;
    }
}

template <typename Char>
void BasicTextWriter<Char>::AppendHexDigits(std::uint32_t value, int digits,
                                            bool upper) noexcept requires std::same_as<Char, char> {
    const char* table = kHexDigits + (upper ? 0 : 16);
    char text[8];
    for (int i = digits - 1; i >= 0; --i) {
        text[i] = table[value & 0xf];
        value >>= 4;
    }
    Append(std::string_view(text, static_cast<std::size_t>(digits)));
}

template <typename Char>
void BasicTextWriter<Char>::AppendHex(std::uint32_t value,
                                      int digits) noexcept requires std::same_as<Char, char> {
    AppendHexDigits(value, digits < 1 ? 1 : (digits > 8 ? 8 : digits), true);
}

template <typename Char>
void BasicTextWriter<Char>::AppendLowerHex(std::uint32_t value,
                                           int digits) noexcept requires std::same_as<Char, char> {
    int needed = 1;
    while (needed < 8 && (value >> (4 * needed)) != 0) {
        ++needed;
    }
    AppendHexDigits(value, needed > digits ? needed : (digits > 8 ? 8 : digits), false);
}

template <typename Char>
void BasicTextWriter<Char>::AppendDecimal(
    std::uint64_t value) noexcept requires std::same_as<Char, char> {
    AppendDecimal(value, 1);
}

template <typename Char>
void BasicTextWriter<Char>::AppendDecimal(std::uint64_t value,
                                          int width) noexcept requires std::same_as<Char, char> {
    char text[20];
    int start = 20;
    do {
        text[--start] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (20 - start < width && start > 0) {
        text[--start] = '0';
    }
    Append(std::string_view(text + start, static_cast<std::size_t>(20 - start)));
}

template <typename Char>
void BasicTextWriter<Char>::AppendCodePoint(
    std::uint32_t unit) noexcept requires std::same_as<Char, char> {
    char bytes[4];
    std::size_t length;
    if (unit < 0x80) {
        bytes[0] = static_cast<char>(unit);
        length = 1;
    } else if (unit < 0x800) {
        bytes[0] = static_cast<char>(0xc0 | (unit >> 6));
        bytes[1] = static_cast<char>(0x80 | (unit & 0x3f));
        length = 2;
    } else if (unit < 0x10000) {
        bytes[0] = static_cast<char>(0xe0 | (unit >> 12));
        bytes[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3f));
        bytes[2] = static_cast<char>(0x80 | (unit & 0x3f));
        length = 3;
    } else {
        bytes[0] = static_cast<char>(0xf0 | (unit >> 18));
        bytes[1] = static_cast<char>(0x80 | ((unit >> 12) & 0x3f));
        bytes[2] = static_cast<char>(0x80 | ((unit >> 6) & 0x3f));
        bytes[3] = static_cast<char>(0x80 | (unit & 0x3f));
        length = 4;
    }
    Append(std::string_view(bytes, length));
}

template <typename Char>
void BasicTextWriter<Char>::AppendUtf16(
    std::u16string_view text) noexcept requires std::same_as<Char, char> {
    ForEachUtf16CodePoint(text, [&](std::uint32_t point) {
        AppendCodePoint(point);
        return !truncated_;
    });
}

template <typename Char>
void BasicTextWriter<Char>::AppendOutsideUtf16(
    std::u16string_view text) noexcept requires std::same_as<Char, char> {
    ForEachUtf16CodePoint(text, [&](std::uint32_t point) {
        AppendCodePoint(IsControl(point) ? ' ' : point);
        return !truncated_;
    });
}

template <typename Char>
void BasicTextWriter<Char>::AppendOutsideUtf16(
    std::u16string_view text,
    std::size_t maxCharacters) noexcept requires std::same_as<Char, char> {
    std::size_t characters = 0;
    ForEachUtf16CodePoint(text, [&](std::uint32_t point) {
        if (characters++ < maxCharacters) {
            AppendCodePoint(IsControl(point) ? ' ' : point);
        }
        return true;
    });
    if (characters > maxCharacters) {
        AppendCutMarker(*this, characters - maxCharacters);
    }
}

template <typename Char>
void BasicTextWriter<Char>::AppendOutsideText(
    std::string_view text) noexcept requires std::same_as<Char, char> {
    for (std::size_t i = 0; i < text.size() && !truncated_;) {
        const Utf8Character c = DecodeUtf8(text, i);
        if (c.point == 0xfffd || IsControl(c.point)) {
            AppendCodePoint(IsControl(c.point) ? ' ' : c.point);
        } else {
            Append(text.substr(i, c.length)); // valid: copied as it is
        }
        i += c.length;
    }
}

// Member by member, so that the inline ones stay inline.
template void BasicTextWriter<char>::Append(std::string_view) noexcept;
template void BasicTextWriter<char>::AppendHex(std::uint32_t, int) noexcept;
template void BasicTextWriter<char>::AppendLowerHex(std::uint32_t, int) noexcept;
template void BasicTextWriter<char>::AppendDecimal(std::uint64_t) noexcept;
template void BasicTextWriter<char>::AppendDecimal(std::uint64_t, int) noexcept;
template void BasicTextWriter<char>::AppendUtf16(std::u16string_view) noexcept;
template void BasicTextWriter<char>::AppendOutsideText(std::string_view) noexcept;
template void BasicTextWriter<char>::AppendOutsideUtf16(std::u16string_view) noexcept;
template void BasicTextWriter<char>::AppendOutsideUtf16(std::u16string_view, std::size_t) noexcept;
template void BasicTextWriter<char16_t>::Append(std::u16string_view) noexcept;

void BlankOutsideControls(std::span<char16_t> text) noexcept {
    // Every character the rule blanks lies in the Basic Multilingual Plane.
    std::replace_if(
        text.begin(), text.end(), [](char16_t c) { return IsControl(c); }, u' ');
}

void AppendCutMarker(TextWriter& out, std::size_t moreCharacters) noexcept {
    out.Append("... (");
    out.AppendDecimal(moreCharacters);
    out.Append(" more characters)");
}

std::size_t CharacterCount(std::string_view utf8) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size(); i += DecodeUtf8(utf8, i).length) {
        ++count;
    }
    return count;
}

void AppendUtf8AsUtf16(std::string_view text, std::u16string& out) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Character c = DecodeUtf8(text, i);
        std::uint32_t point = c.point;
        if (point >= 0x10000) {
            point -= 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (point >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (point & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(point));
        }
        i += c.length;
    }
}

} // namespace core
