/*
 * Hands three entries to the registry, built from literals because it keeps only views of the
 * strings; a repeated call replaces them in place and adds nothing.
 */
#include "crash/plugins/standard_plugins.h"

#include "crash/plugins/hardware_plugin.h"
#include "crash/plugins/modules_plugin.h"
#include "crash/plugins/processes_plugin.h"
#include "crash/plugins/registry.h"

namespace crash {

void RegisterStandardReportPlugins() {
    RegisterReportPlugin({u"hardware", u"list of installed hardware", WriteHardwareSection});
    RegisterReportPlugin({u"processes", u"list of running processes", WriteProcessesSection});
    RegisterReportPlugin({u"modules", u"list of loaded modules", WriteModulesSection});
}

} // namespace crash
