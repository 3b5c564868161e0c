// The program's three report plug-ins, registered at start-up.
#pragma once

namespace crash {

// Registers "hardware", "processes" and "modules", in this order; what they need is loaded at
// their first run (system_libraries.h).
void RegisterStandardReportPlugins();

} // namespace crash
