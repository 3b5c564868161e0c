// When each section of the bug report was done, kept in the composer's memory for the
// benchmark (which reads it from the probe's memory); the report never shows it.
#pragma once

#include "win/windows_api.h"

namespace crash {

struct ReportTimings {
    static constexpr int kMaxSections = 64;
    LONGLONG frequency = 0;  // performance-counter ticks per second
    LONGLONG begun = 0;      // the counter when the header and the titles were written
    LONGLONG shown = 0;      // the counter when the box was shown
    volatile LONG taken = 0; // entries taken, some perhaps still being written
    volatile LONG count = 0; // entries written
    struct Entry {
        char title[48];
        LONGLONG done; // the counter when the section was done
    } sections[kMaxSections];
    // The first read of the executable's symbol tables, from its start to its end.
    LONGLONG symbolsBegun = 0;
    LONGLONG symbolsDone = 0;
    LONGLONG completed = 0;     // the counter when the report was complete
    volatile LONG complete = 0; // set after the last section and the crc
};

// The timings of the process's report (one failure per process).
const ReportTimings& CurrentReportTimings();

} // namespace crash
