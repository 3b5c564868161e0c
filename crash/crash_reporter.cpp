#include "crash/crash_reporter.h"

#include "crash/integrity_check.h"

namespace crash {

void Install() {
    RunIntegrityCheck();
    // Next: take over unhandled failures, then register the three report plug-ins.
}

} // namespace crash
