// Saving one bug report to the bug report file: placing the file, opening it for this process
// alone, and adding the report to it in place.
#pragma once

#include "core/report/bug_report_file.h"

#include <string_view>

namespace crash {
namespace detail {
class BugReportFileCalls;
}

// Where a save put the report.
enum class BugReportSaved {
    InFirstPlace,      // beside the executable, or where an absolute BugRepFile says
    InApplicationData, // in the user's roaming application-data folder
    Lost,              // nowhere; nothing is shown
};

// Adds `report` (UTF-8, lines separated by CR LF, as core/report/bug_report_format.h describes) to
// the bug report file of the executable at `executablePath`, following `settings`: the first place
// is BugRepFile after the executable's folder; when it cannot be used and BugRepFile is a plain
// file name, the second place is
// "<application data>\<executable name without extension>\<BugRepFile>". Missing folders are
// created. The file is opened without sharing; a file that another save holds is waited for, up
// to two seconds, before the next place is tried. A link in the file's place (a symbolic link, a
// junction, a second hard link) counts as a file that cannot be used: what it leads to is never
// opened.
//
// A save cut short at any moment (the process killed, the disk full, a write failing) damages
// no report the file keeps: a journal beside the file ("<BugRepFile>-journal") holds what the
// file will hold from its first changed byte on before the file changes, and the next save, or
// CompleteInterruptedSave, completes what it records. A save that cannot write the file leaves
// it as it was, or as the journal completes it, and sends the report to the second place. When
// the journal's name is taken by anything but a journal of this file (a folder, a link), the
// report still goes into the file, without a journal, and the name is left alone.
//
// Meant to be called once per failure, from inside the failing process: it takes no lock and
// allocates no memory of its own (see the comment in the source), and it never shows anything.
BugReportSaved SaveBugReport(std::u16string_view executablePath, std::string_view report,
                             const core::BugReportFileSettings& settings = {}) noexcept;

namespace detail {
// SaveBugReport, making its file calls through `calls` (crash/bug_report_file_calls.h).
BugReportSaved SaveBugReport(BugReportFileCalls& calls, std::u16string_view executablePath,
                             std::string_view report,
                             const core::BugReportFileSettings& settings) noexcept;
} // namespace detail

// Completes or drops a save to the first place that was cut short, so that nobody reads a file
// left half-saved until the next failure. Looks for the journal once and does nothing more when
// there is none, or when another process holds the file (its save settles the journal).
void CompleteInterruptedSave(std::u16string_view executablePath,
                             const core::BugReportFileSettings& settings = {}) noexcept;

} // namespace crash
