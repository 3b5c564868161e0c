// The program's three report plug-ins: "modules", "processes" and "hardware". Each routine is a
// ReportPluginRoutine: it writes its section's whole text into the span it is given, cut at a
// line boundary when it does not fit, and returns the bytes written.
#pragma once

#include <cstddef>
#include <span>

namespace crash {

// Loads the system DLLs the routines need (version.dll, setupapi.dll) and looks up their
// functions, so that nothing is loaded after a failure. Call at start-up; a routine called
// before it does the same itself.
void PrepareStandardPlugins();

// "modules": one line per module loaded in this process, in address order.
std::size_t WriteModulesSection(std::span<char> out) noexcept;

// "processes": one line per running process.
std::size_t WriteProcessesSection(std::span<char> out) noexcept;

// "hardware": each device class with the present devices under it.
std::size_t WriteHardwareSection(std::span<char> out) noexcept;

} // namespace crash
