/*
 * Keeps report plug-ins in a fixed table, in order of first registration, and finds them by name
 * or hands out the slots in use as a span.
 */
#include "crash/report_plugins.h"

#include "core/bug_report_text.h"

#include <array>

namespace crash {
namespace {

std::array<ReportPlugin, kMaxReportPlugins> gPlugins{};
std::size_t gPluginCount = 0;

// The sections' contents come later; until then each says so in its one line.
std::size_t NotAvailableYet(std::span<char> out) noexcept {
    core::TextWriter writer(out);
    writer.Append(">> this section is not available yet");
    return writer.Size();
}

} // namespace

bool RegisterReportPlugin(const ReportPlugin& plugin) {
    for (std::size_t i = 0; i < gPluginCount; ++i) {
        // A known name is overwritten in its slot, so it keeps its place and succeeds even when
        // the table is full.
        if (gPlugins[i].name == plugin.name) {
            gPlugins[i] = plugin;
            return true;
        }
    }
    if (gPluginCount == gPlugins.size()) {
        return false;
    }
    gPlugins[gPluginCount++] = plugin;
    return true;
}

const ReportPlugin* FindReportPlugin(std::u16string_view name) {
    for (std::size_t i = 0; i < gPluginCount; ++i) {
        if (gPlugins[i].name == name) {
            // Points into the table, so registering this name again changes what the caller sees.
            return &gPlugins[i];
        }
    }
    return nullptr;
}

// A plug-in added later lies outside a span already handed out.
std::span<const ReportPlugin> RegisteredReportPlugins() { return {gPlugins.data(), gPluginCount}; }

void RegisterStandardReportPlugins() {
    // Replaces an entry already registered under the same name.
    RegisterReportPlugin({u"hardware", u"list of installed hardware", NotAvailableYet});
    RegisterReportPlugin({u"processes", u"list of running processes", NotAvailableYet});
    RegisterReportPlugin({u"modules", u"list of loaded modules", NotAvailableYet});
}

} // namespace crash
