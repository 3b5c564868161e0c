// Compiled, never run, by the header_label_check tests: the valid case must build and each of
// the others must be refused, for the reason its test looks for in the compiler's message.
#include "core/report/bug_report_text.h"

#if defined(CHECK_VALID)
void Write(core::TextWriter& out) {
    core::AppendHeaderLine(out, "largest free block", "1.00 MB");
    core::AppendHeaderLine(out, core::kExecutableLabel, "a.exe");
}
#elif defined(CHECK_TOO_LONG)
void Write(core::TextWriter& out) {
    core::AppendHeaderLine(out, "largest free blocks", "1.00 MB");
}
#elif defined(CHECK_TOO_LONG_CONSTANT)
constexpr core::HeaderLabel kLabel = "a label of 19 chars";
#elif defined(CHECK_EMPTY)
void Write(core::TextWriter& out) {
    core::AppendHeaderLine(out, "", "x");
}
#endif
