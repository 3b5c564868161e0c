// No DLL planted beside a program is loaded once it runs: a copy of planted_dll.dll lies beside
// the program under the name of every DLL the process loads after its start, and Wine is told to
// prefer a DLL it finds over its own for each of them, as Windows takes any DLL that is no
// KnownDLL from the program's folder first unless told otherwise. The fixture leaves
// "<name>.dll.loaded" behind when it is loaded.
//
// The names are those Wine 8 loads after the start (seen with WINEDEBUG=+loaddll), the same for
// the crash probe through its failure, the exception box, the plug-ins and the save, and for the
// launcher through the companion's start by the shell. DLLs loaded before any of the program's
// code runs (its imports and theirs) are left out: nothing the program does can change where
// those come from, and on Windows they are KnownDLLs or come with them.
#include "tests/support/process_runner.h"
#include "tests/support/test_files.h"
#include "tests/support/user_input.h"
#include "tests/support/window_search.h"
#include "win/windows_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr DWORD kStartMs = 60000; // Wine's first start of a program can take long under load

// dbghelp is loaded by none of them today; a reporter is the kind of program that would.
const std::vector<std::wstring> kLoadedAfterStart = {
    L"msimg32", L"ole32", L"combase", L"rpcrt4", L"wtsapi32", L"uxtheme", L"setupapi", L"dbghelp"};

// Tells Wine to prefer a DLL it finds over its own for each of `names` in the program `exe` (its
// per-program DllOverrides key), for the object's lifetime. Wine 8 takes WINEDLLOVERRIDES only
// from the environment that Wine itself was started with, not from the one a Windows parent
// gives its child, so a test cannot set that variable for the programs it starts.
class ScopedPreferFoundDlls {
public:
    ScopedPreferFoundDlls(const std::wstring& exe, const std::vector<std::wstring>& names)
        : key_(L"Software\\Wine\\AppDefaults\\" + exe) {
        HKEY overrides = nullptr;
        ok_ = ::RegCreateKeyExW(HKEY_CURRENT_USER, (key_ + L"\\DllOverrides").c_str(), 0, nullptr,
                                0, KEY_SET_VALUE, nullptr, &overrides, nullptr) == ERROR_SUCCESS;
        static const wchar_t kOrder[] = L"native,builtin";
        for (const std::wstring& name : names) {
            ok_ = ok_ && ::RegSetValueExW(overrides, name.c_str(), 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(kOrder),
                                          sizeof(kOrder)) == ERROR_SUCCESS;
        }
        if (overrides != nullptr) {
            ::RegCloseKey(overrides);
        }
    }
    ~ScopedPreferFoundDlls() { ::RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str()); }
    ScopedPreferFoundDlls(const ScopedPreferFoundDlls&) = delete;
    ScopedPreferFoundDlls& operator=(const ScopedPreferFoundDlls&) = delete;

    bool ok() const { return ok_; }

private:
    std::wstring key_;
    bool ok_ = false;
};

// A folder holding a copy of the program `exe` (from beside this test) with the fixture planted
// under every name of kLoadedAfterStart, and Wine told to prefer the planted copies.
class PlantedFolder {
public:
    explicit PlantedFolder(const std::wstring& exe)
        : exe_(folder_.File(exe)), prefer_(exe, kLoadedAfterStart) {
        EXPECT_TRUE(prefer_.ok());
        EXPECT_TRUE(::CopyFileW(test_support::SiblingPath(exe).c_str(), exe_.c_str(), FALSE));
        const std::wstring planted = test_support::SiblingPath(L"planted_dll.dll");
        for (const std::wstring& name : kLoadedAfterStart) {
            EXPECT_TRUE(::CopyFileW(planted.c_str(), File(name + L".dll").c_str(), FALSE));
        }
    }

    const std::wstring& exe() const { return exe_; }
    std::wstring File(const std::wstring& name) const { return folder_.File(name); }

    // The names whose planted copy was loaded, separated by ", ".
    std::string Loaded() const {
        std::string loaded;
        for (const std::wstring& name : kLoadedAfterStart) {
            if (test_support::ReadFileBytes(File(name + L".dll.loaded"))) {
                loaded += (loaded.empty() ? "" : ", ") + test_support::ToUtf8(name);
            }
        }
        return loaded;
    }

private:
    test_support::TempFolder folder_;
    std::wstring exe_;
    ScopedPreferFoundDlls prefer_;
};

// Starts `commandLine`, waits for its window, gives its background work a second, presses the
// window's button and returns how the process ended.
test_support::RunResult RunThroughItsBox(const std::wstring& commandLine) {
    test_support::RunningProcess process(commandLine);
    EXPECT_TRUE(process.started());
    const DWORD processId = ::GetProcessId(process.process());
    HWND box = nullptr;
    test_support::WaitUntil(
        [&] {
            box = test_support::FindWindowOf(processId);
            return box != nullptr || !process.IsRunning();
        },
        kStartMs);
    EXPECT_NE(box, nullptr) << "no window came";
    if (box != nullptr) {
        ::Sleep(1000); // the report's plug-ins run in the background while the box is open
        for (HWND child : test_support::ChildrenOf(box)) {
            if (test_support::ClassOf(child) == L"Button") {
                ::PostMessageW(child, BM_CLICK, 0, 0);
            }
        }
    }
    return process.Finish(kStartMs);
}

// Without the reporter's start-up, drawing the same box does take planted DLLs under Wine (ole32
// and uxtheme under Wine 8): the planting is in force, and the tests below would see such a
// load. A planted ole32 may end this process early, so only the loads count here.
TEST(DllPlanting, TheBoxAloneLoadsPlantedDlls) {
    PlantedFolder folder(L"box_probe.exe");
    RunThroughItsBox(L"\"" + folder.exe() + L"\" 0");
    EXPECT_NE(folder.Loaded(), "");
}

TEST(DllPlanting, TheCrashProbeLoadsNoneThroughFailureBoxAndSave) {
    PlantedFolder folder(L"crash_probe.exe");
    EXPECT_EQ(RunThroughItsBox(L"\"" + folder.exe() + L"\" read").exitCode, 1u);
    EXPECT_TRUE(test_support::ReadFileBytes(folder.File(L"bugreport.txt")).has_value())
        << "the report was not saved";
    EXPECT_EQ(folder.Loaded(), "");
}

TEST(DllPlanting, TheIntegrityCheckLoadsNoneThroughItsMessage) {
    PlantedFolder folder(L"InsurLauncher.exe");
    // A byte of the DOS stub's text changed: the file still runs, its checksum no longer fits.
    std::string image = test_support::ReadFileBytes(folder.exe()).value_or("");
    ASSERT_GT(image.size(), 0x60u);
    image[0x60] = static_cast<char>(image[0x60] ^ 0x20);
    ASSERT_TRUE(test_support::WriteFileBytes(folder.exe(), image));
    EXPECT_EQ(RunThroughItsBox(L"\"" + folder.exe() + L"\"").exitCode, 0u);
    EXPECT_EQ(folder.Loaded(), "");
}

TEST(DllPlanting, TheLauncherLoadsNoneWhileStartingTheCompanion) {
    PlantedFolder folder(L"InsurLauncher.exe");
    ASSERT_TRUE(::CopyFileW(test_support::SiblingPath(L"standin_companion.exe").c_str(),
                            folder.File(L"ZelvoInsur.exe").c_str(), FALSE));
    const std::wstring source = folder.File(L"setup.bin");
    ASSERT_TRUE(test_support::WriteFileBytes(source, std::string(600, 'F') + R"({"insur":"p"})"));
    const std::wstring log = folder.File(L"companion.log");
    const test_support::RunResult result =
        test_support::RunCommandLine(L"\"" + folder.exe() + L"\" /insur \"" + source + L"\" /S",
                                     {{L"STANDIN_LOG", log}}, kStartMs);
    ASSERT_TRUE(result.started && !result.timedOut);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_TRUE(test_support::ReadFileBytes(log).has_value()) << "the companion did not start";
    EXPECT_EQ(folder.Loaded(), "");
}

} // namespace
