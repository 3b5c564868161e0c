// Makes the corpus that report_triage_corpus_test.py reads: bug report files saved by the real
// reporter, the crash probe failing in several ways, in two builds of it (the probe and the
// probe built without frame pointers, copied under the probe's name and given another
// last-write time, so that its reports name another exec. date/time), with repeats. Writes
// each build's bugreport.txt into triage_corpus/ beside the tests, with a manifest of
// "build<TAB>mode<TAB>callstack crc" lines.
#include "core/report/bug_report_format.h"
#include "tests/support/process_runner.h"
#include "tests/support/test_files.h"
#include "tests/support/user_input.h"
#include "tests/support/window_search.h"
#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr DWORD kStartMs = 60000;

HWND ButtonOf(HWND box) {
    for (HWND child : test_support::ChildrenOf(box)) {
        if (test_support::ClassOf(child) == L"Button") {
            return child;
        }
    }
    return nullptr;
}

// Runs the probe in `folder` in `mode` and closes its box; the crc of the report it saved.
std::string RunProbe(const test_support::TempFolder& folder, const std::wstring& mode) {
    const std::wstring probe = folder.File(L"crash_probe.exe");
    test_support::RunningProcess process(L"\"" + probe + L"\" " + mode);
    if (!process.started()) {
        ADD_FAILURE() << "the probe did not start";
        return {};
    }
    const DWORD processId = ::GetProcessId(process.process());
    HWND box = nullptr;
    test_support::WaitUntil(
        [&] {
            box = test_support::FindWindowOf(processId, L"crash_probe.exe");
            return box != nullptr || !process.IsRunning();
        },
        kStartMs);
    EXPECT_NE(box, nullptr);
    if (box != nullptr) {
        ::PostMessageW(ButtonOf(box), BM_CLICK, 0, 0);
    }
    EXPECT_EQ(process.Finish(kStartMs).exitCode, 1u);
    const auto file = test_support::ReadFileBytes(folder.File(L"bugreport.txt"));
    if (!file) {
        ADD_FAILURE() << "no report saved";
        return {};
    }
    const std::size_t last = file->rfind("\r\ndate/time");
    const std::string report = last == std::string::npos ? *file : file->substr(last + 2);
    const auto crc = core::FindHeaderField(report, core::kCallstackCrcLabel);
    return crc ? std::string(crc->value) : std::string();
}

TEST(ReportTriageCorpus, TwoBuildsOfTheProbeSaveTheirFailures) {
    const struct {
        const wchar_t* build;
        const char* name;
        std::vector<const wchar_t*> modes;
    } builds[] = {
        {L"crash_probe.exe",
         "probe",
         {L"read", L"read", L"read", L"divide", L"cpp", L"thread", L"path-a", L"path-b", L"abort"}},
        {L"crash_probe_frameless.exe", "frameless", {L"read", L"divide", L"read", L"cpp"}},
    };
    const std::wstring corpus = test_support::SiblingPath(L"triage_corpus");
    ::CreateDirectoryW(corpus.c_str(), nullptr);
    std::string manifest;
    for (const auto& build : builds) {
        SCOPED_TRACE(build.name);
        test_support::TempFolder folder;
        const std::wstring probe = folder.File(L"crash_probe.exe");
        ASSERT_TRUE(
            ::CopyFileW(test_support::SiblingPath(build.build).c_str(), probe.c_str(), FALSE));
        if (std::string(build.name) == "frameless") {
            // Another build, a day before the probe's: 2026-01-02 03:04 UTC.
            win::ScopedFileHandle file(::CreateFileW(probe.c_str(), FILE_WRITE_ATTRIBUTES, 0,
                                                     nullptr, OPEN_EXISTING, 0, nullptr));
            SYSTEMTIME time{2026, 1, 5, 2, 3, 4, 0, 0};
            FILETIME stamp{};
            ASSERT_TRUE(::SystemTimeToFileTime(&time, &stamp));
            ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &stamp));
        }
        for (const wchar_t* mode : build.modes) {
            const std::string crc = RunProbe(folder, mode);
            EXPECT_TRUE(core::IsCallstackCrcValue(crc)) << crc;
            manifest += std::string(build.name) + "\t" + std::string(mode, mode + wcslen(mode)) +
                        "\t" + crc + "\n";
        }
        const auto file = test_support::ReadFileBytes(folder.File(L"bugreport.txt"));
        ASSERT_TRUE(file);
        const std::wstring name(build.name, build.name + strlen(build.name));
        ASSERT_TRUE(test_support::WriteFileBytes(corpus + L"\\" + name + L".txt", *file));
    }
    ASSERT_TRUE(test_support::WriteFileBytes(corpus + L"\\manifest.tsv", manifest));
}

} // namespace
