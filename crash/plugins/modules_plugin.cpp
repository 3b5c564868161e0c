#include "crash/plugins/modules_plugin.h"

#include "core/report/plugin_section.h"
#include "crash/plugins/system_libraries.h"
#include "win/loaded_modules.h"

#include <algorithm>
#include <optional>
#include <span>

/*
 * Memory after a failure. The section is written straight into the span the composer gives,
 * line by line through core::SectionWriter; the module list, the paths and the version data
 * live in fixed buffers on this thread's stack, and nothing here uses the heap of the C++
 * run-time. The version resource is read from each module's image in memory. The modules and their
 * full names are read from the loader's list in this process's memory in one pass, taking no loader
 * lock that the failing thread might hold (unlike GetModuleFileNameW). K32GetModuleFileNameExW
 * reads the same list but walks it again from its head for every module, each step a remote read:
 * about 2 ms a module under Wine. A list that the failing thread left half changed costs the
 * section, which is guarded.
 */

namespace crash {
namespace {

constexpr std::size_t kMaxModules = 1024;
constexpr std::size_t kPathSize = 1024;

using win::LoaderEntry;
using win::LoaderString;

struct Module {
    DWORD base;
    LoaderString fullName;
};

// The modules in load order, as many as `out` holds; `total` counts them all.
std::size_t ReadLoaderList(std::span<Module> out, std::size_t& total) {
    std::size_t count = 0;
    total = 0;
    win::ForEachLoadedModule([&](const LoaderEntry& entry) {
        if (entry.base != 0) {
            ++total;
            if (count < out.size()) {
                out[count++] = {entry.base, entry.fullName};
            }
        }
        return true;
    });
    return count;
}

} // namespace

std::size_t WriteModulesSection(std::span<char> out) noexcept {
    core::SectionWriter section(out);
    Module modules[kMaxModules];
    std::size_t total = 0;
    const std::size_t count = ReadLoaderList(modules, total);
    std::sort(modules, modules + count,
              [](const Module& a, const Module& b) { return a.base < b.base; });

    wchar_t path[kPathSize];
    for (std::size_t i = 0; i < count && !section.Full(); ++i) {
        // A path that does not fit would be cut into another file's name: then nothing is named.
        const LoaderString& name = modules[i].fullName;
        const std::size_t length = name.length / sizeof(wchar_t);
        const bool fits = name.buffer != nullptr && length < kPathSize;
        if (fits) {
            std::copy_n(name.buffer, length, path);
        }
        path[fits ? length : 0] = L'\0';
        const std::u16string_view fullPath(reinterpret_cast<const char16_t*>(path),
                                           fits ? length : 0);
        // From the image as loaded, as the system reads it from the file (a test holds the two
        // equal): opening each module's file costs a millisecond or more under Wine, and far
        // more while the box's thread sets up the display.
        const std::optional<core::FileVersion> version =
            LoadedModuleVersion(reinterpret_cast<HMODULE>(static_cast<UINT_PTR>(modules[i].base)));
        core::AppendModuleLine(section.BeginLine(), modules[i].base, fullPath, version);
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
