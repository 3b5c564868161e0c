// The report plug-ins: named routines whose text becomes a section of the bug report.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace crash {

// Writes the whole text of a plug-in's section into `out` as UTF-8, lines separated by CR LF,
// with no empty line, and returns the number of bytes written (text that does not fit is cut
// off). Runs on the crash reporter's own thread after a failure, so it must allocate nothing
// and take no lock that a failing thread might hold.
using ReportPluginRoutine = std::size_t (*)(std::span<char> out) noexcept;

// A plug-in's registration. The strings must live for the whole process (literals).
struct ReportPlugin {
    std::u16string_view name;        // the section's title, as Plugins lists it
    std::u16string_view description; // what the section lists
    ReportPluginRoutine routine;
};

// The most plug-ins that can be registered.
inline constexpr std::size_t kMaxReportPlugins = 8;

// Registers `plugin`; a plug-in of a name already registered has its registration replaced
// (keeping its place). Returns false when the table is full. Call it at start-up only, before
// any failure can be handled.
bool RegisterReportPlugin(const ReportPlugin& plugin);

// The registration of the plug-in called `name`, or null.
const ReportPlugin* FindReportPlugin(std::u16string_view name);

// Every registered plug-in, in the order of registration.
std::span<const ReportPlugin> RegisteredReportPlugins();

} // namespace crash
