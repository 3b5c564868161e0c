// The program's three report plug-ins, registered at start-up.
#pragma once

namespace crash {

// Loads what the plug-ins need (system_libraries.h) and registers "hardware", "processes" and
// "modules", in this order.
void RegisterStandardReportPlugins();

} // namespace crash
