// Compiled, never run, by the settings_key_check tests: the valid case must build and each of
// the others must be refused, for the reason its test looks for in the compiler's message.
#include "core/report/settings.h"

#if defined(CHECK_VALID)
bool Read() {
    return core::BooleanSetting(u"Enabled") && core::IntegerSetting(u"SmtpPort");
}
#elif defined(CHECK_UNKNOWN_KEY)
bool Read() {
    return core::BooleanSetting(u"enabled");
}
#elif defined(CHECK_WRONG_TYPE)
bool Read() {
    return core::BooleanSetting(u"SmtpPort");
}
#elif defined(CHECK_TEXT_OF_A_FLAG)
std::u16string Read() {
    return core::TextForUse(u"Enabled", {});
}
#endif
