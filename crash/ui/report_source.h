// What the exception box and the please-wait window read the bug report from while its
// sections are still being computed on other threads.
#pragma once

#include <cstdint>
#include <string>

namespace crash {

// The bug report as far as it has been computed. Every member is called on the thread that
// shows the windows while other threads fill the report in, so each must be safe against them
// and must not block for long (the windows stay responsive only as long as these calls do).
//
// The windows poll rather than being told about changes: nothing has to know their window
// handles, and a source needs no more than a counter and a lock.
class ReportSource {
public:
    // A number that changes whenever the text changes (a counter bumped by each completed
    // section will do); the box takes a new snapshot only when it differs from the last one.
    virtual std::uint32_t Revision() = 0;

    // Replaces `out` with the report text as far as computed, lines ending in CR LF, each
    // unfinished section holding the line ">> will be calculated soon"; `complete` tells whether
    // every section is done. Assigning into `out` keeps its capacity, so a caller that reserved
    // it ahead of a failure makes the copy allocation-free.
    virtual void Snapshot(std::u16string& out, bool& complete) = 0;

    // Whether every section is done. Once true it stays true.
    virtual bool IsComplete() = 0;

    // Called by the exception box once it is on screen: work that would compete with showing it
    // may start now.
    virtual void Shown() {}

protected:
    ~ReportSource() = default;
};

} // namespace crash
