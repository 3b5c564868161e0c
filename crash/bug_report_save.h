// Saving one bug report to the bug report file: placing the file, opening it for this process
// alone, and adding the report to it in place.
#pragma once

#include "core/bug_report_file.h"

#include <string_view>

namespace crash {

// Where a save put the report.
enum class BugReportSaved {
    InFirstPlace,      // beside the executable, or where an absolute BugRepFile says
    InApplicationData, // in the user's roaming application-data folder
    Lost,              // nowhere; nothing is shown
};

// Adds `report` (UTF-8, lines separated by CR LF, as core/bug_report_format.h describes) to the
// bug report file of the executable at `executablePath`, following `settings`: the first place
// is BugRepFile after the executable's folder; when it cannot be opened and BugRepFile is a
// plain file name, the second place is "<application data>\<executable name without
// extension>\<BugRepFile>". Missing folders are created. The file is opened without sharing, so
// another process that holds it open sends the report to the second place, and a second save at
// the same moment in this process does the same.
//
// A save cut short at any moment (the process killed, the disk full, a write failing) damages
// no report the file keeps: a journal beside the file ("<BugRepFile>-journal") holds what the
// file will hold from its first changed byte on before the file changes, and the next save
// completes what it records. A save that cannot write the file leaves it as it was, or as the
// journal completes it, and sends the report to the second place; so does a journal that
// cannot be created.
//
// Meant to be called once per failure, from inside the failing process: it takes no lock and
// allocates no memory of its own (see the comment in the source), and it never shows anything.
BugReportSaved SaveBugReport(std::u16string_view executablePath, std::string_view report,
                             const core::BugReportFileSettings& settings = {}) noexcept;

} // namespace crash
