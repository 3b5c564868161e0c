#include "launcher/companion_launch.h"

#include "core/launch/companion_command.h"
#include "win/scoped_handle.h"
#include "win/wide.h"

namespace launcher {

void RunAndWait(const std::u16string& file, const std::u16string& parameters) {
    // A command line the system would cut short would start the companion with another
    // configuration than the one composed: that launch fails, as one the shell refuses.
    if (!core::ShellCommandLineFits(file, parameters)) {
        return;
    }
    SHELLEXECUTEINFOW request = {};
    request.cbSize = sizeof(request);
    // No SEE_MASK_FLAG_NO_UI: the shell may tell the user itself that the launch failed.
    request.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    request.hwnd = ::GetActiveWindow();
    request.lpVerb = L"open";
    request.lpFile = win::Wide(file);
    request.lpParameters = win::Wide(parameters);
    request.nShow = SW_HIDE;
    if (!::ShellExecuteExW(&request)) {
        return;
    }
    // The shell may succeed without a process (a running instance took the request): then
    // there is nothing to wait for.
    const win::ScopedKernelHandle process(request.hProcess);
    if (!process) {
        return;
    }
    while (::WaitForSingleObject(process.get(), 50) != WAIT_OBJECT_0) {
        ::Sleep(50);
    }
}

} // namespace launcher
