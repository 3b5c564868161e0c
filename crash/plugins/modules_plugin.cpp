#include "crash/plugins/modules_plugin.h"

#include "core/plugin_section.h"
#include "crash/plugins/system_libraries.h"

#include <psapi.h>

#include <algorithm>
#include <optional>

/*
 * Memory after a failure. The section is written straight into the span the composer gives,
 * line by line through core::SectionWriter; the module list, the paths and the version data
 * live in fixed buffers on this thread's stack, and nothing here uses the heap of the C++
 * run-time. The system calls do allocate inside themselves: version.dll maps each module's
 * file to read its version resource. The module list is read with K32EnumProcessModules and
 * K32GetModuleFileNameExW, which read the loader's list like any other process's memory and,
 * unlike GetModuleFileNameW, take no loader lock that the failing thread might hold.
 */

namespace crash {
namespace {

constexpr std::size_t kMaxModules = 1024;
constexpr DWORD kPathSize = 1024;

} // namespace

std::size_t WriteModulesSection(std::span<char> out) noexcept {
    core::SectionWriter section(out);
    HANDLE self = ::GetCurrentProcess();
    HMODULE modules[kMaxModules];
    DWORD needed = 0;
    if (!::K32EnumProcessModules(self, modules, sizeof modules, &needed)) {
        core::TextWriter& line = section.BeginLine();
        line.Append(">> the list of modules could not be read (error ");
        line.AppendDecimal(::GetLastError());
        line.Append(')');
        section.EndLine();
        return section.Size();
    }
    const std::size_t total = needed / sizeof(HMODULE);
    const std::size_t count = std::min(total, kMaxModules);
    std::sort(modules, modules + count, [](HMODULE a, HMODULE b) {
        return reinterpret_cast<std::uintptr_t>(a) < reinterpret_cast<std::uintptr_t>(b);
    });

    wchar_t path[kPathSize];
    for (std::size_t i = 0; i < count && !section.Full(); ++i) {
        const DWORD length = ::K32GetModuleFileNameExW(self, modules[i], path, kPathSize);
        // A path cut at the buffer's end would name another file: then nothing is named.
        const std::u16string_view fullPath(reinterpret_cast<const char16_t*>(path),
                                           length < kPathSize ? length : 0);
        const std::optional<core::FileVersion> version =
            fullPath.empty() ? std::nullopt : FileVersionOf(path);
        core::AppendModuleLine(
            section.BeginLine(),
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(modules[i])), fullPath,
            version);
        section.EndLine();
    }
    if (total > count) {
        core::TextWriter& line = section.BeginLine();
        line.Append(">> ");
        line.AppendDecimal(total - count);
        line.Append(" more modules are loaded");
        section.EndLine();
    }
    return section.Size();
}

} // namespace crash
