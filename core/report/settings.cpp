#include "core/report/settings.h"

namespace core {

std::u16string ExpandPlaceholders(std::u16string_view text, const PlaceholderValues& values) {
    const std::u16string_view exceptionMessage =
        values.exceptionMessage.empty() ? u"Unknown" : values.exceptionMessage;
    const struct {
        std::u16string_view name;
        std::u16string_view value;
    } placeholders[] = {
        {u"%appname%", values.appName},
        {u"%modname%", values.moduleName},
        {u"%exceptMsg%", exceptionMessage},
        {u"%errorDetails%", u""},
    };

    std::u16string expanded;
    expanded.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        bool replaced = false;
        if (text[position] == u'%') {
            for (const auto& placeholder : placeholders) {
                if (text.substr(position).starts_with(placeholder.name)) {
                    expanded += placeholder.value;
                    position += placeholder.name.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            expanded += text[position];
            ++position;
        }
    }
    return expanded;
}

std::u16string TextForUse(TextKey key, const PlaceholderValues& values) {
    const std::u16string_view stored = std::get<std::u16string_view>(key.Entry().value);
    if (key.Entry().key == u"FrozenMsg") {
        return std::u16string(stored);
    }
    return ExpandPlaceholders(stored, values);
}

} // namespace core
