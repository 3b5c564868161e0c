// The program's report plug-ins, registered at start-up.
#pragma once

namespace crash {

// Registers the plug-ins that report_catalogue.h declares, in the report's order; what they need
// is loaded at their first run (system_libraries.h).
void RegisterStandardReportPlugins();

} // namespace crash
