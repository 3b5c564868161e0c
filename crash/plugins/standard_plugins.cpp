#include "crash/plugins/standard_plugins.h"

#include "crash/plugins/processes_plugin.h"
#include "crash/plugins/registry.h"
#include "crash/report/report_catalogue.h"

namespace crash {

void RegisterStandardReportPlugins() {
    for (const ReportSection& section : kSections) {
        if (section.kind == SectionKind::Plugin) {
            RegisterReportPlugin({section.title, section.description, section.routine});
        }
    }
    PrepareProcessesSection();
}

} // namespace crash
