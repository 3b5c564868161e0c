#include "core/report/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using core::SettingValue;

SettingValue Bool(bool value) {
    return SettingValue(std::in_place_index<0>, value);
}
SettingValue Int(std::int32_t value) {
    return SettingValue(std::in_place_index<1>, value);
}
SettingValue Text(std::u16string_view value) {
    return SettingValue(std::in_place_index<2>, value);
}

TEST(Settings, HoldsEveryKeyInStoredOrder) {
    const std::vector<std::u16string_view> expected = {
        u"Enabled",          u"NoSettings",     u"CheckFileCrc",      u"CheckFreeze",
        u"FreezeTimeout",    u"ReportLeaks",    u"WindowsLogo",       u"CrashOnBuffer",
        u"CrashOnUnderrun",  u"AutoSave",       u"AutoSaveIfNotSent", u"AutoSend",
        u"AutoSendBox",      u"AutoClip",       u"PauseThreads",      u"PlWaitBox",
        u"AutoContinue",     u"AutoRestart",    u"AutoClose",         u"SendBtnVis",
        u"SaveBtnVis",       u"PrintBtnVis",    u"ShowBtnVis",        u"ContinueBtnVis",
        u"RestartBtnVis",    u"CloseBtnVis",    u"FocusedBtn",        u"SendAssis",
        u"SaveAssis",        u"PrintAssis",     u"AutoShowBugRep",    u"UglyBtns",
        u"SendInBackgr",     u"UploadViaHttp",  u"HttpServer",        u"HttpSsl",
        u"HttpPort",         u"HttpAccount",    u"HttpPassword",      u"FogBugz",
        u"BugZilla",         u"Mantis",         u"BugTrAccount",      u"BugTrPassword",
        u"BugTrProject",     u"BugTrArea",      u"BugTrAssignTo",     u"MailAsSmtpServer",
        u"MailAsSmtpClient", u"SmtpServer",     u"SmtpSsl",           u"SmtpTls",
        u"SmtpPort",         u"SmtpPort",       u"SmtpAccount",       u"SmtpPassword",
        u"MailViaMapi",      u"MailViaMailto",  u"MailAddr",          u"AttachBugRep",
        u"AttachBugRepFile", u"DelBugRepFile",  u"BugRepSendAs",      u"BugRepZip",
        u"ScrShotDepth",     u"ScrShotAppOnly", u"ScrShotSendAs",     u"ScrShotZip",
        u"AddAttachs",       u"BugRepFile",     u"AppendBugReps",     u"BugRepFileSize",
        u"NoDupExcepts",     u"NoDupFreezes",   u"DupExceptDef",      u"DupFreezeDef",
        u"ListThreads",      u"CpuRegs",        u"StackDump",         u"ShowDisAsm",
        u"HideUglyItems",    u"ShowRelAddrs",   u"ShowRelLines",      u"FormatDisAsm",
        u"LimitDisAsm",      u"Plugins",        u"F1Classes",         u"F1NoBugRep",
        u"F1NoScrShot",      u"F1NoHandlers",   u"F1NoSuspend",       u"F1ShowCfg",
        u"F1Assis",          u"F2Classes",      u"F2NoBugRep",        u"F2NoScrShot",
        u"F2NoHandlers",     u"F2NoSuspend",    u"F2ShowCfg",         u"F2Assis",
        u"GnNoBugRep",       u"GnNoScrShot",    u"GnNoHandlers",      u"GnNoSuspend",
        u"GnShowCfg",        u"GnAssis",        u"Assistant1",        u"Assistant2",
        u"Assistant3",       u"TitleBar",       u"ExceptMsg",         u"FrozenMsg",
        u"BitFaultMsg",      u"SendBtnTxt",     u"SaveBtnTxt",        u"PrintBtnTxt",
        u"ShowBtnTxt",       u"ContinueBtnTxt", u"RestartBtnTxt",     u"CloseBtnTxt",
        u"OkBtnTxt",         u"DetailsBtnTxt",  u"PlWaitTitle",       u"PlWaitText",
        u"BugTrTitle",       u"BugTrDescr",     u"MailSubj",          u"MailBody",
        u"SendBoxTitle",     u"PrepAttMsg",     u"MxLookMsg",         u"ConnMsg",
        u"SendMailMsg",      u"FieldMsg",       u"SendAttMsg",        u"SendFinalMsg",
        u"SendFailMsg",
    };
    ASSERT_EQ(core::kSettings.size(), 137u);
    ASSERT_EQ(expected.size(), 137u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "entry " << i);
        EXPECT_EQ(core::kSettings[i].key, expected[i]);
    }
}

TEST(Settings, ValuesThatShapeTheBehaviour) {
    const struct {
        std::u16string_view key;
        SettingValue value;
    } cases[] = {
        {u"Enabled", Bool(true)},
        {u"CheckFileCrc", Bool(true)},
        {u"CheckFreeze", Bool(false)},
        {u"FreezeTimeout", Int(60000)},
        {u"ReportLeaks", Bool(false)},
        {u"CrashOnBuffer", Bool(false)},
        {u"CrashOnUnderrun", Bool(false)},
        {u"WindowsLogo", Bool(false)},
        {u"PauseThreads", Bool(false)},
        {u"AutoShowBugRep", Bool(true)},
        {u"SendBtnVis", Bool(false)},
        {u"SaveBtnVis", Bool(false)},
        {u"PrintBtnVis", Bool(false)},
        {u"ShowBtnVis", Bool(false)},
        {u"ContinueBtnVis", Bool(false)},
        {u"RestartBtnVis", Bool(false)},
        {u"CloseBtnVis", Bool(true)},
        {u"FocusedBtn", Int(6)},
        {u"AutoContinue", Bool(false)},
        {u"AutoRestart", Int(0)},
        {u"AutoClose", Int(0)},
        {u"PlWaitBox", Bool(true)},
        {u"AutoSave", Bool(true)},
        {u"AutoSaveIfNotSent", Bool(true)},
        {u"AutoSend", Bool(false)},
        {u"AutoSendBox", Bool(false)},
        {u"AutoClip", Bool(false)},
        {u"SendInBackgr", Bool(false)},
        {u"BugRepFile", Text(u"bugreport.txt")},
        {u"AppendBugReps", Bool(true)},
        {u"BugRepFileSize", Int(100000)},
        {u"NoDupExcepts", Bool(true)},
        {u"DupExceptDef", Int(1)},
        {u"NoDupFreezes", Bool(true)},
        {u"DupFreezeDef", Int(2)},
        {u"ListThreads", Bool(true)},
        {u"CpuRegs", Bool(true)},
        {u"StackDump", Bool(true)},
        {u"ShowDisAsm", Bool(true)},
        {u"HideUglyItems", Bool(false)},
        {u"ShowRelAddrs", Bool(true)},
        {u"ShowRelLines", Bool(true)},
        {u"FormatDisAsm", Bool(false)},
        {u"LimitDisAsm", Int(5)},
        {u"ScrShotDepth", Int(8)},
        {u"ScrShotAppOnly", Bool(false)},
        {u"Plugins", Text(u"modules|processes|hardware")},
        {u"UploadViaHttp", Bool(false)},
        {u"HttpPort", Int(80)},
        {u"MailAsSmtpServer", Bool(false)},
        {u"MailAsSmtpClient", Bool(false)},
        {u"MailViaMapi", Bool(false)},
        {u"MailViaMailto", Bool(false)},
        {u"MailAddr", Text(u"")},
        {u"F1Classes", Text(u"EDBEditError")},
        {u"F1ShowCfg", Int(3)},
        {u"F2Classes", Text(u"")},
        {u"GnNoBugRep", Bool(false)},
        {u"GnNoScrShot", Bool(false)},
        {u"GnNoHandlers", Bool(false)},
        {u"GnNoSuspend", Bool(false)},
        {u"GnShowCfg", Int(0)},
        {u"GnAssis", Text(u"")},
        {u"SendAssis", Text(u"SendAssistant")},
        {u"Assistant1", Text(u"SendAssistant|Send Assistant|ContactForm|DetailsForm|ScrShotForm")},
        // The texts, exactly as stored.
        {u"TitleBar", Text(u"%appname%")},
        {u"ExceptMsg", Text(u"An error occurred in the application.")},
        {u"FrozenMsg", Text(u"The application seems to be frozen.")},
        {u"BitFaultMsg", Text(u"The file \"%modname%\" seems to be corrupt!")},
        {u"SendBtnTxt", Text(u"send bug report")},
        {u"SaveBtnTxt", Text(u"save bug report")},
        {u"PrintBtnTxt", Text(u"print bug report")},
        {u"ShowBtnTxt", Text(u"show bug report")},
        {u"ContinueBtnTxt", Text(u"continue application")},
        {u"RestartBtnTxt", Text(u"restart application")},
        {u"CloseBtnTxt", Text(u"close application")},
        {u"OkBtnTxt", Text(u"&OK")},
        {u"DetailsBtnTxt", Text(u"&Details")},
        {u"PlWaitTitle", Text(u"Information")},
        {u"PlWaitText", Text(u"Please wait a moment...")},
        {u"BugTrTitle", Text(u"%appname%, %exceptMsg%")},
        {u"BugTrDescr", Text(u"error details: \r\n%errorDetails%")},
        {u"MailSubj", Text(u"bug report")},
        {u"MailBody", Text(u"please find the bug report attached")},
        {u"SendBoxTitle", Text(u"Sending bug report...")},
        {u"PrepAttMsg", Text(u"Preparing attachments...")},
        {u"MxLookMsg", Text(u"Searching for mail server...")},
        {u"ConnMsg", Text(u"Connecting to server...")},
        {u"SendMailMsg", Text(u"Sending mail...")},
        {u"FieldMsg", Text(u"Setting fields...")},
        {u"SendAttMsg", Text(u"Sending attachments...")},
        {u"SendFinalMsg", Text(u"Finalizing...")},
        {u"SendFailMsg", Text(u"Sorry, sending the bug report didn't work.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key.begin(), c.key.end()));
        const core::Setting* setting = core::FindSetting(c.key);
        ASSERT_NE(setting, nullptr);
        EXPECT_EQ(setting->value.index(), c.value.index()) << "type";
        EXPECT_EQ(setting->value, c.value);
    }
}

TEST(Settings, LookupTakesTheFirstEntryOfAKey) {
    // SmtpPort is stored twice; the later 0 must never be in force.
    std::vector<std::int32_t> stored;
    for (const core::Setting& setting : core::kSettings) {
        if (setting.key == u"SmtpPort") {
            stored.push_back(std::get<std::int32_t>(setting.value));
        }
    }
    EXPECT_EQ(stored, (std::vector<std::int32_t>{25, 0}));
    ASSERT_NE(core::FindSetting(u"SmtpPort"), nullptr);
    EXPECT_EQ(core::FindSetting(u"SmtpPort")->value, Int(25));
    static_assert(core::IntegerSetting(u"SmtpPort") == 25);
    EXPECT_EQ(core::IntegerSetting(u"SmtpPort"), 25);
}

TEST(Settings, KeysAreCaseSensitiveAndExact) {
    const std::u16string_view keys[] = {
        u"enabled",  u"ENABLED", u"smtpPort", u"Enabled ",
        u" Enabled", u"Enable",  u"",         std::u16string_view(u"Enabled\0", 8)};
    for (const std::u16string_view key : keys) {
        SCOPED_TRACE(std::string(key.begin(), key.end()));
        EXPECT_EQ(core::FindSetting(key), nullptr);
    }
    EXPECT_NE(core::FindSetting(u"Enabled"), nullptr);
}

TEST(Settings, TypedAccessorsReadTheRecord) {
    // Checked while compiling; a wrong key or type does not build (settings_key_check).
    static_assert(core::BooleanSetting(u"CheckFileCrc"));
    static_assert(!core::BooleanSetting(u"PauseThreads"));
    static_assert(core::IntegerSetting(u"FocusedBtn") == 6);
    static_assert(core::StoredText(u"CloseBtnTxt") == u"close application");
    // The same calls made at run time.
    EXPECT_TRUE(core::BooleanSetting(u"AutoSave"));
    EXPECT_FALSE(core::BooleanSetting(u"AutoClip"));
    EXPECT_EQ(core::IntegerSetting(u"BugRepFileSize"), 100000);
    EXPECT_EQ(core::StoredText(u"BugRepFile"), u"bugreport.txt");
}

TEST(Placeholders, ExpandWhenATextIsUsed) {
    // Different application and module names show which one each placeholder takes.
    const core::PlaceholderValues values{u"InsurLauncher.exe", u"Module.dll", u"Access violation"};
    const core::PlaceholderValues noMessage{u"InsurLauncher.exe", u"Module.dll", u""};
    const struct {
        const char* name;
        std::u16string_view text;
        const core::PlaceholderValues& values;
        std::u16string_view expected;
    } cases[] = {
        {"application name", u"%appname%", values, u"InsurLauncher.exe"},
        {"module name", u"The file \"%modname%\" seems to be corrupt!", values,
         u"The file \"Module.dll\" seems to be corrupt!"},
        {"message", u"%appname%, %exceptMsg%", values, u"InsurLauncher.exe, Access violation"},
        {"no message", u"%appname%, %exceptMsg%", noMessage, u"InsurLauncher.exe, Unknown"},
        {"no details", u"error details: \r\n%errorDetails%", values, u"error details: \r\n"},
        {"each occurrence", u"%appname%/%appname%", values, u"InsurLauncher.exe/InsurLauncher.exe"},
        {"no placeholder", u"An error occurred in the application.", values,
         u"An error occurred in the application."},
        {"unknown name kept", u"%user% 100% %", values, u"%user% 100% %"},
        {"names are case-sensitive", u"%AppName% %MODNAME%", values, u"%AppName% %MODNAME%"},
        {"stray percent before", u"%%appname%", values, u"%InsurLauncher.exe"},
        {"unfinished", u"%appname", values, u"%appname"},
        {"empty", u"", values, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::ExpandPlaceholders(c.text, c.values), c.expected);
    }
}

TEST(Placeholders, ValuesAreNotExpandedAgain) {
    const core::PlaceholderValues values{u"%modname%.exe", u"m.dll", u"bad %appname% value"};
    EXPECT_EQ(core::ExpandPlaceholders(u"%appname%: %exceptMsg%", values),
              u"%modname%.exe: bad %appname% value");
}

TEST(Placeholders, TextsForUseComeFromTheRecord) {
    const core::PlaceholderValues values{u"InsurLauncher.exe", u"InsurLauncher.exe", u""};
    EXPECT_EQ(core::TextForUse(u"TitleBar", values), u"InsurLauncher.exe");
    EXPECT_EQ(core::TextForUse(u"BitFaultMsg", values),
              u"The file \"InsurLauncher.exe\" seems to be corrupt!");
    EXPECT_EQ(core::TextForUse(u"BugTrTitle", values), u"InsurLauncher.exe, Unknown");
    EXPECT_EQ(core::TextForUse(u"FrozenMsg", values), u"The application seems to be frozen.");
}

} // namespace
