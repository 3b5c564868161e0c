// Starts the companion through the shell and waits for it.
#pragma once

#include <string>

namespace launcher {

// Starts `file` hidden with `parameters` and returns once that process has ended, or at once
// when it could not be started, which includes a command line too long to reach it whole.
void RunAndWait(const std::u16string& file, const std::u16string& parameters);

} // namespace launcher
