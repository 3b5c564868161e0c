#include "core/launch/tail_tag.h"

#include <algorithm>

namespace core {

std::span<const std::uint8_t> WindowTextBytes(std::span<const std::uint8_t> window) {
    const auto zero = std::find(window.begin(), window.end(), std::uint8_t{0});
    return window.first(static_cast<std::size_t>(zero - window.begin()));
}

std::u16string TailResult(std::u16string_view windowText) {
    if (windowText.find(u"insur") == std::u16string_view::npos) {
        return {};
    }
    return std::u16string(windowText);
}

std::u16string InsurSwitchFromText(std::u16string_view text) {
    constexpr std::u16string_view kKey = u"\"insur\":\"";
    const std::size_t key = text.find(kKey);
    if (key == std::u16string_view::npos) {
        return {};
    }
    std::u16string_view value = text.substr(key + kKey.size());
    const std::size_t quote = value.find(u'"');
    // Without a closing quote the value is empty, not the rest of the text.
    value = quote == std::u16string_view::npos ? std::u16string_view() : value.substr(0, quote);
    return u"/insur=" + std::u16string(value);
}

} // namespace core
