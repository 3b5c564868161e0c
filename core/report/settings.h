// The crash reporter's settings record: built into the program as constant data, so nothing
// at run time can read it from elsewhere or change it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace core {

// A setting's value: a Boolean, a 32-bit signed integer or a text.
using SettingValue = std::variant<bool, std::int32_t, std::u16string_view>;

// One entry of the record.
struct Setting {
    std::u16string_view key;
    SettingValue value;
};

namespace detail {

constexpr Setting Flag(std::u16string_view key, bool value) {
    return {key, SettingValue(std::in_place_index<0>, value)};
}
constexpr Setting Number(std::u16string_view key, std::int32_t value) {
    return {key, SettingValue(std::in_place_index<1>, value)};
}
constexpr Setting Text(std::u16string_view key, std::u16string_view value) {
    return {key, SettingValue(std::in_place_index<2>, value)};
}

} // namespace detail

// Every entry in stored order. Some keys belong to abilities this program never uses (sending,
// assistants, freeze reports); they are kept so that the record is complete.
inline constexpr std::array<Setting, 137> kSettings = {{
    detail::Flag(u"Enabled", true),
    detail::Flag(u"NoSettings", false),
    detail::Flag(u"CheckFileCrc", true),
    detail::Flag(u"CheckFreeze", false),
    detail::Number(u"FreezeTimeout", 60000),
    detail::Flag(u"ReportLeaks", false),
    detail::Flag(u"WindowsLogo", false),
    detail::Flag(u"CrashOnBuffer", false),
    detail::Flag(u"CrashOnUnderrun", false),
    detail::Flag(u"AutoSave", true),
    detail::Flag(u"AutoSaveIfNotSent", true),
    detail::Flag(u"AutoSend", false),
    detail::Flag(u"AutoSendBox", false),
    detail::Flag(u"AutoClip", false),
    detail::Flag(u"PauseThreads", false),
    detail::Flag(u"PlWaitBox", true),
    detail::Flag(u"AutoContinue", false),
    detail::Number(u"AutoRestart", 0),
    detail::Number(u"AutoClose", 0),
    detail::Flag(u"SendBtnVis", false),
    detail::Flag(u"SaveBtnVis", false),
    detail::Flag(u"PrintBtnVis", false),
    detail::Flag(u"ShowBtnVis", false),
    detail::Flag(u"ContinueBtnVis", false),
    detail::Flag(u"RestartBtnVis", false),
    detail::Flag(u"CloseBtnVis", true),
    detail::Number(u"FocusedBtn", 6),
    detail::Text(u"SendAssis", u"SendAssistant"),
    detail::Text(u"SaveAssis", u"SaveAssistant"),
    detail::Text(u"PrintAssis", u"PrintAssistant"),
    detail::Flag(u"AutoShowBugRep", true),
    detail::Flag(u"UglyBtns", false),
    detail::Flag(u"SendInBackgr", false),
    detail::Flag(u"UploadViaHttp", false),
    detail::Text(u"HttpServer", u""),
    detail::Flag(u"HttpSsl", false),
    detail::Number(u"HttpPort", 80),
    detail::Text(u"HttpAccount", u""),
    detail::Text(u"HttpPassword", u""),
    detail::Flag(u"FogBugz", false),
    detail::Flag(u"BugZilla", false),
    detail::Flag(u"Mantis", false),
    detail::Text(u"BugTrAccount", u""),
    detail::Text(u"BugTrPassword", u""),
    detail::Text(u"BugTrProject", u""),
    detail::Text(u"BugTrArea", u""),
    detail::Text(u"BugTrAssignTo", u""),
    detail::Flag(u"MailAsSmtpServer", false),
    detail::Flag(u"MailAsSmtpClient", false),
    detail::Text(u"SmtpServer", u""),
    detail::Flag(u"SmtpSsl", false),
    detail::Flag(u"SmtpTls", false),
    detail::Number(u"SmtpPort", 25),
    detail::Number(u"SmtpPort", 0), // shadowed: a lookup takes the first entry
    detail::Text(u"SmtpAccount", u""),
    detail::Text(u"SmtpPassword", u""),
    detail::Flag(u"MailViaMapi", false),
    detail::Flag(u"MailViaMailto", false),
    detail::Text(u"MailAddr", u""),
    detail::Flag(u"AttachBugRep", true),
    detail::Flag(u"AttachBugRepFile", true),
    detail::Flag(u"DelBugRepFile", true),
    detail::Text(u"BugRepSendAs", u"bugreport.txt"),
    detail::Text(u"BugRepZip", u""),
    detail::Number(u"ScrShotDepth", 8),
    detail::Flag(u"ScrShotAppOnly", false),
    detail::Text(u"ScrShotSendAs", u"screenshot.png"),
    detail::Text(u"ScrShotZip", u""),
    detail::Text(u"AddAttachs", u""),
    detail::Text(u"BugRepFile", u"bugreport.txt"),
    detail::Flag(u"AppendBugReps", true),
    detail::Number(u"BugRepFileSize", 100000),
    detail::Flag(u"NoDupExcepts", true),
    detail::Flag(u"NoDupFreezes", true),
    detail::Number(u"DupExceptDef", 1),
    detail::Number(u"DupFreezeDef", 2),
    detail::Flag(u"ListThreads", true),
    detail::Flag(u"CpuRegs", true),
    detail::Flag(u"StackDump", true),
    detail::Flag(u"ShowDisAsm", true),
    detail::Flag(u"HideUglyItems", false),
    detail::Flag(u"ShowRelAddrs", true),
    detail::Flag(u"ShowRelLines", true),
    detail::Flag(u"FormatDisAsm", false),
    detail::Number(u"LimitDisAsm", 5),
    detail::Text(u"Plugins", u"modules|processes|hardware"),
    detail::Text(u"F1Classes", u"EDBEditError"),
    detail::Flag(u"F1NoBugRep", true),
    detail::Flag(u"F1NoScrShot", true),
    detail::Flag(u"F1NoHandlers", true),
    detail::Flag(u"F1NoSuspend", true),
    detail::Number(u"F1ShowCfg", 3),
    detail::Text(u"F1Assis", u""),
    detail::Text(u"F2Classes", u""),
    detail::Flag(u"F2NoBugRep", false),
    detail::Flag(u"F2NoScrShot", false),
    detail::Flag(u"F2NoHandlers", false),
    detail::Flag(u"F2NoSuspend", false),
    detail::Number(u"F2ShowCfg", 0),
    detail::Text(u"F2Assis", u""),
    detail::Flag(u"GnNoBugRep", false),
    detail::Flag(u"GnNoScrShot", false),
    detail::Flag(u"GnNoHandlers", false),
    detail::Flag(u"GnNoSuspend", false),
    detail::Number(u"GnShowCfg", 0),
    detail::Text(u"GnAssis", u""),
    detail::Text(u"Assistant1",
                 u"SendAssistant|Send Assistant|ContactForm|DetailsForm|ScrShotForm"),
    detail::Text(u"Assistant2", u"SaveAssistant|Save Assistant|ContactForm|DetailsForm"),
    detail::Text(u"Assistant3", u"PrintAssistant|Print Assistant|ContactForm|DetailsForm"),
    detail::Text(u"TitleBar", u"%appname%"),
    detail::Text(u"ExceptMsg", u"An error occurred in the application."),
    detail::Text(u"FrozenMsg", u"The application seems to be frozen."),
    detail::Text(u"BitFaultMsg", u"The file \"%modname%\" seems to be corrupt!"),
    detail::Text(u"SendBtnTxt", u"send bug report"),
    detail::Text(u"SaveBtnTxt", u"save bug report"),
    detail::Text(u"PrintBtnTxt", u"print bug report"),
    detail::Text(u"ShowBtnTxt", u"show bug report"),
    detail::Text(u"ContinueBtnTxt", u"continue application"),
    detail::Text(u"RestartBtnTxt", u"restart application"),
    detail::Text(u"CloseBtnTxt", u"close application"),
    detail::Text(u"OkBtnTxt", u"&OK"),
    detail::Text(u"DetailsBtnTxt", u"&Details"),
    detail::Text(u"PlWaitTitle", u"Information"),
    detail::Text(u"PlWaitText", u"Please wait a moment..."),
    detail::Text(u"BugTrTitle", u"%appname%, %exceptMsg%"),
    detail::Text(u"BugTrDescr", u"error details: \r\n%errorDetails%"),
    detail::Text(u"MailSubj", u"bug report"),
    detail::Text(u"MailBody", u"please find the bug report attached"),
    detail::Text(u"SendBoxTitle", u"Sending bug report..."),
    detail::Text(u"PrepAttMsg", u"Preparing attachments..."),
    detail::Text(u"MxLookMsg", u"Searching for mail server..."),
    detail::Text(u"ConnMsg", u"Connecting to server..."),
    detail::Text(u"SendMailMsg", u"Sending mail..."),
    detail::Text(u"FieldMsg", u"Setting fields..."),
    detail::Text(u"SendAttMsg", u"Sending attachments..."),
    detail::Text(u"SendFinalMsg", u"Finalizing..."),
    detail::Text(u"SendFailMsg", u"Sorry, sending the bug report didn't work."),
}};

// The first entry whose key equals `key` exactly (case-sensitive), or null when none does.
constexpr const Setting* FindSetting(std::u16string_view key) {
    for (const Setting& setting : kSettings) {
        if (setting.key == key) {
            return &setting;
        }
    }
    return nullptr;
}

namespace detail {

// Never defined: calling them while the compiler checks a key stops the build with their
// names in the message.
void UnknownSettingKey();
void SettingHasAnotherType();

// By index, not through FindSetting's pointer: comparing an address with null is no constant
// expression under the sanitizers' instrumentation.
template <typename T> consteval std::size_t CheckedIndex(std::u16string_view key) {
    std::size_t index = 0;
    while (index < kSettings.size() && kSettings[index].key != key) {
        ++index;
    }
    if (index == kSettings.size()) {
        UnknownSettingKey();
    }
    if (!std::holds_alternative<T>(kSettings[index].value)) {
        SettingHasAnotherType();
    }
    return index;
}

} // namespace detail

// A key of a setting of type T, checked while compiling: an unknown key, or one whose value
// has another type, does not build.
template <typename T> class SettingKey {
public:
    // Implicit, so that a string literal is a key wherever one is asked for.
    template <std::size_t N>
    consteval SettingKey(const char16_t (&key)[N])
        : index_(detail::CheckedIndex<T>(std::u16string_view(key, N - 1))) {}

    // The entry that the key finds.
    constexpr const Setting& Entry() const { return kSettings[index_]; }

private:
    std::size_t index_;
};

using BooleanKey = SettingKey<bool>;
using IntegerKey = SettingKey<std::int32_t>;
using TextKey = SettingKey<std::u16string_view>;

// The value of a Boolean setting, e.g. BooleanSetting(u"CheckFileCrc").
constexpr bool BooleanSetting(BooleanKey key) {
    return std::get<bool>(key.Entry().value);
}

// The value of an integer setting.
constexpr std::int32_t IntegerSetting(IntegerKey key) {
    return std::get<std::int32_t>(key.Entry().value);
}

// A text setting exactly as stored, placeholders included.
constexpr std::u16string_view StoredText(TextKey key) {
    return std::get<std::u16string_view>(key.Entry().value);
}

// What the placeholders of a text stand for at the moment it is used.
struct PlaceholderValues {
    std::u16string_view appName;          // %appname%: the executable's file name
    std::u16string_view moduleName;       // %modname%: the module whose settings apply
    std::u16string_view exceptionMessage; // %exceptMsg%: empty when the failure has none
};

// `text` with each %appname%, %modname%, %exceptMsg% and %errorDetails% replaced in one pass
// (what they are replaced with is not searched again); any other '%' is kept. %exceptMsg% with
// no message reads "Unknown"; %errorDetails% is empty, since no assistant is ever shown.
std::u16string ExpandPlaceholders(std::u16string_view text, const PlaceholderValues& values);

// A text setting as it is used: expanded, except FrozenMsg, which is used as stored.
std::u16string TextForUse(TextKey key, const PlaceholderValues& values);

} // namespace core
