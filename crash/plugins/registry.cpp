/*
 * Holds the registered plug-ins in a fixed array that is filled from the front and scanned by
 * name, with no heap use and no lock.
 */
#include "crash/plugins/registry.h"

#include <array>

namespace crash {
namespace {

std::array<ReportPlugin, kMaxReportPlugins> gPlugins{};
std::size_t gPluginCount = 0;

} // namespace

bool RegisterReportPlugin(const ReportPlugin& plugin) {
    for (std::size_t i = 0; i < gPluginCount; ++i) {
        if (gPlugins[i].name == plugin.name) {
            gPlugins[i] = plugin;
            return true;
        }
    }
    // Checked only after the scan, so a full table still accepts a replacement: with 8 entries, a
    // ninth name returns false.
    if (gPluginCount == gPlugins.size()) {
        return false;
    }
    gPlugins[gPluginCount++] = plugin;
    return true;
}

const ReportPlugin* FindReportPlugin(std::u16string_view name) {
    for (std::size_t i = 0; i < gPluginCount; ++i) {
        if (gPlugins[i].name == name) {
            return &gPlugins[i];
        }
    }
    return nullptr;
}

std::span<const ReportPlugin> RegisteredReportPlugins() {
    return {gPlugins.data(), gPluginCount};
}

} // namespace crash
