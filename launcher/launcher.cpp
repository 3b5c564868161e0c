#include "launcher/launcher.h"

#include "core/launch/companion_command.h"
#include "launcher/arguments.h"
#include "launcher/companion_launch.h"
#include "launcher/tail_tag_reader.h"
#include "launcher/trace.h"
#include "win/module_path.h"
#include "win/windows_api.h"

#include <cstdlib>
#include <string>

namespace launcher {

void RunLauncher() {
    if (ArgumentCount() < 3) {
        std::exit(0); // the ordinary end, with the run-time's shutdown work
    }
    if (Argument(1).find(u"/insur") != std::u16string::npos) {
        const std::u16string SourcePath = Argument(2); // verbatim
        TraceDebug(u"InsurSrc:" + SourcePath);
        const std::u16string ExtraArguments = Argument(3); // verbatim
        // The tail tag's switch, or the fallback.
        const std::u16string InsurSwitch = core::SwitchOrFallback(ExtractInsurSwitch(SourcePath));
        const std::u16string CompanionParameters =
            core::ComposeCompanionParameters(InsurSwitch, ExtraArguments);
        const std::u16string CompanionPath = core::ComposeCompanionPath(win::ModulePath());
        TraceDebug(u"InSurParam:" + CompanionParameters);
        RunAndWait(CompanionPath, CompanionParameters);
    }
    // Nothing is pending, so no shutdown work needs to run.
    ::TerminateProcess(::GetCurrentProcess(), 0);
    ::ExitProcess(0); // not reached: TerminateProcess on the own process does not return
}

} // namespace launcher
