// The bug report's shape: its header lines and its sections, each table in the report's order,
// with what decides whether an entry is there and what writes it. The composer (composer.h)
// follows the tables; the report plug-ins are declared here, at their place among the sections,
// and registered from here (standard_plugins.h).
#pragma once

#include "core/report/bug_report_format.h"
#include "core/report/settings.h"
#include "crash/plugins/hardware_plugin.h"
#include "crash/plugins/modules_plugin.h"
#include "crash/plugins/processes_plugin.h"
#include "crash/plugins/registry.h"
#include "crash/report/header_facts.h"
#include "crash/report/section_writers.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace crash {

// What decides whether a header line is there.
enum class HeaderWhen {
    Always,
    NotEmpty,       // left out when its value is empty
    LoaderFree,     // may load a DLL: left out unless the loader is free (HeaderInput)
    MemoryMeasured, // the process's memory was measured as the handling started
    OneProcessor,
    SeveralProcessors,
};

// Where a header line's value comes from.
enum class HeaderSource {
    Fact,         // read at install time (HeaderFacts)
    Text,         // the same in every report
    Computed,     // computed after the failure, in a guarded step of its own
    CallstackCrc, // written by the composer as the crc becomes known
};

using HeaderValueWriter = bool (*)(HeaderInput& input, core::TextWriter& value);

struct HeaderValue {
    HeaderSource source;
    std::string HeaderFacts::*fact = nullptr;
    HeaderValueWriter compute = nullptr;
    // A Text line's value; a Computed line's where its computation fails (none: left out).
    std::string_view text = {};
};

constexpr HeaderValue Fact(std::string HeaderFacts::*fact) {
    return {HeaderSource::Fact, fact};
}
constexpr HeaderValue Text(std::string_view text) {
    return {HeaderSource::Text, nullptr, nullptr, text};
}
constexpr HeaderValue Computed(HeaderValueWriter compute, std::string_view ifFailed = {}) {
    return {HeaderSource::Computed, nullptr, compute, ifFailed};
}

struct HeaderLine {
    core::HeaderLabel label; // checked while compiling
    HeaderWhen when;
    HeaderValue value;
};

// One entry a line, in the report's order.
consteval auto HeaderTable() {
    using enum HeaderWhen;
    // clang-format off
    return std::to_array<HeaderLine>({
        // label                     when               value
        {core::kDateTimeLabel,       Always,            Computed(DateTimeValue)},
        {"computer name",            Always,            Fact(&HeaderFacts::computerName)},
        {"wts client name",          LoaderFree,        Computed(WtsClientNameValue)},
        {"user name",                Always,            Fact(&HeaderFacts::userName)},
        {"registered owner",         Always,            Fact(&HeaderFacts::registeredOwner)},
        {"operating system",         Always,            Fact(&HeaderFacts::operatingSystem)},
        {"system language",          Always,            Fact(&HeaderFacts::systemLanguage)},
        {"system up time",           Always,            Computed(SystemUpTimeValue)},
        {"program up time",          Always,            Computed(ProgramUpTimeValue)},
        {"processor",                OneProcessor,      Fact(&HeaderFacts::processor)},
        {"processors",               SeveralProcessors, Fact(&HeaderFacts::processor)},
        {"physical memory",          Always,            Computed(PhysicalMemoryValue)},
        {"free disk space",          Always,            Computed(FreeDiskSpaceValue)},
        {"display mode",             LoaderFree,        Computed(DisplayModeValue)},
        {"process id",               Always,            Fact(&HeaderFacts::processId)},
        {"allocated memory",         MemoryMeasured,    Computed(AllocatedMemoryValue)},
        {"largest free block",       MemoryMeasured,    Computed(LargestFreeBlockValue)},
        {"command line",             NotEmpty,          Fact(&HeaderFacts::commandLine)},
        {core::kExecutableLabel,     Always,            Fact(&HeaderFacts::executable)},
        {core::kExecDateTimeLabel,   Always,            Fact(&HeaderFacts::execDateTime)},
        {core::kVersionLabel,        NotEmpty,          Fact(&HeaderFacts::version)},
        {"compiled with",            Always,            Text(kCompiledWith)},
        {"reporter version",         Always,            Text(kReporterVersion)},
        {core::kCallstackCrcLabel,   Always,            {HeaderSource::CallstackCrc}},
        {"exception number",         Always,            Computed(ExceptionNumberValue)},
        {core::kExceptionClassLabel, Always,            Computed(ExceptionClassValue, "unknown")},
        {"exception message",        Always,            Computed(ExceptionMessageValue)},
    });
    // clang-format on
}
inline constexpr auto kHeaderLines = HeaderTable();

static_assert(std::count_if(kHeaderLines.begin(), kHeaderLines.end(),
                            [](const HeaderLine& line) {
                                return line.value.source == HeaderSource::CallstackCrc;
                            }) == 1,
              "the composer splits the header at its one callstack crc line");

enum class SectionKind {
    FailingThread,
    MainThread,
    OtherThread, // one entry for every other thread's section
    Plugin,
    Registers,
    StackDump,
    Disassembly,
    Reporter
};

// When a section is computed (BugReportComposer::ComputeOwnSections and ComputePlugins).
enum class SectionPhase {
    OnlyTheFailure, // needs nothing but the captured failure: first, and in a rescue too
    OwnState,       // reads the process's own state and the symbols: next
    Plugins,        // calls into the system at length: on a thread of their own, beside those
    Notes,          // the reporter's own notes, as they come; shown only when there are some
};

// What selects a section: a Boolean setting, the Plugins list, or nothing.
struct SectionSetting {
    std::u16string_view key; // empty: always there
    bool on;
};

inline constexpr SectionSetting kAlways{u"", true};

constexpr SectionSetting Flag(core::BooleanKey key) {
    return {key.Entry().key, core::BooleanSetting(key)};
}

// The first name of a list of plug-ins as Plugins holds them, '|' between two; it leaves the
// rest in `list`.
constexpr std::u16string_view TakePluginName(std::u16string_view& list) {
    const std::size_t bar = list.find(u'|');
    const std::u16string_view name = list.substr(0, bar);
    list = bar == std::u16string_view::npos ? std::u16string_view() : list.substr(bar + 1);
    return name;
}

constexpr bool ListedInPlugins(std::u16string_view name) {
    for (std::u16string_view list = core::StoredText(u"Plugins"); !list.empty();) {
        if (TakePluginName(list) == name) {
            return true;
        }
    }
    return false;
}

using SectionWriter = void (*)(const SectionInput& input, core::TextWriter& body);

struct ReportSection {
    SectionKind kind;
    std::u16string_view title; // none: titled by its thread's name and ID
    SectionSetting setting;
    SectionPhase phase;
    bool usesSymbols;              // a failure there is taken for the symbols': tried again without
    std::size_t room;              // the bytes its body can take
    std::string_view step = {};    // what its error line says failed
    SectionWriter write = nullptr; // none for the reporter's notes
    // A plug-in's: what its section lists, and the routine registered for it at start-up.
    std::u16string_view description = {};
    ReportPluginRoutine routine = nullptr;
};

inline constexpr std::size_t kKiB = 1024;

// A plug-in's section, selected by Plugins.
constexpr ReportSection PluginSection(std::u16string_view name, std::u16string_view description,
                                      ReportPluginRoutine routine) {
    return {.kind = SectionKind::Plugin,
            .title = name,
            .setting = {u"Plugins", ListedInPlugins(name)},
            .phase = SectionPhase::Plugins,
            .usesSymbols = false,
            .room = 128 * kKiB,
            .step = "running the report plug-in",
            .write = WritePluginSection,
            .description = description,
            .routine = routine};
}

// The name the main thread's section gives its thread.
inline constexpr std::string_view kMainThreadName = "main thread";

// One entry a section, in the report's order; the sections of the other threads all stand where
// their one entry does.
consteval auto SectionTable() {
    using enum SectionKind;
    using enum SectionPhase;
    // clang-format off
    return std::to_array<ReportSection>({
        // kind         title              setting               phase           symbols room
        //              what its error line says failed, writer
        {FailingThread, u"",               kAlways,              OwnState,       true,   16 * kKiB,
                        "reading the failing thread's call stack", WriteFailingThreadSection},
        {MainThread,    u"",               kAlways,              OwnState,       true,   16 * kKiB,
                        "reading the main thread's call stack", WriteMainThreadSection},
        {OtherThread,   u"",               Flag(u"ListThreads"), OwnState,       true,   8 * kKiB,
                        "reading the thread's call stack", WriteOtherThreadSection},
        PluginSection(u"modules", u"list of loaded modules", WriteModulesSection),
        PluginSection(u"processes", u"list of running processes", WriteProcessesSection),
        PluginSection(u"hardware", u"list of installed hardware", WriteHardwareSection),
        {Registers,     u"cpu registers",  Flag(u"CpuRegs"),     OnlyTheFailure, false,  4 * kKiB,
                        "reading the registers", WriteRegistersSection},
        {StackDump,     u"stack dump",     Flag(u"StackDump"),   OnlyTheFailure, false,  4 * kKiB,
                        "reading the stack", WriteStackDumpSection},
        {Disassembly,   u"disassembling",  Flag(u"ShowDisAsm"),  OwnState,       true,   4 * kKiB,
                        "disassembling the failing code", WriteDisassemblingSection},
        {Reporter,      u"crash reporter", kAlways,              Notes,          false,  4 * kKiB},
    });
    // clang-format on
}
inline constexpr auto kSections = SectionTable();

// Plugins must name the catalogue's plug-ins, each once and in their order: a plug-in it leaves
// out would never run, and one it adds has nothing to run.
constexpr bool PluginsListsTheCatalogue() {
    std::u16string_view list = core::StoredText(u"Plugins");
    for (const ReportSection& section : kSections) {
        if (section.kind != SectionKind::Plugin) {
            continue;
        }
        if (TakePluginName(list) != section.title) {
            return false;
        }
    }
    return list.empty();
}
static_assert(PluginsListsTheCatalogue(),
              "Plugins (core/report/settings.h) must list the catalogue's plug-ins in its order");

constexpr std::size_t CountOf(SectionKind kind) {
    return static_cast<std::size_t>(
        std::count_if(kSections.begin(), kSections.end(),
                      [kind](const ReportSection& section) { return section.kind == kind; }));
}
static_assert(CountOf(SectionKind::Plugin) <= kMaxReportPlugins);
static_assert(CountOf(SectionKind::OtherThread) == 1 && CountOf(SectionKind::Reporter) == 1,
              "the composer keeps one place for the other threads and one for its notes");

// The most sections a report has, with up to `otherThreads` of other threads.
constexpr std::size_t MostSections(std::size_t otherThreads) {
    return kSections.size() - 1 + otherThreads;
}

// The room the sections' bodies take together, with up to `otherThreads` of other threads.
constexpr std::size_t SectionsRoom(std::size_t otherThreads) {
    std::size_t room = 0;
    for (const ReportSection& section : kSections) {
        room +=
            section.kind == SectionKind::OtherThread ? otherThreads * section.room : section.room;
    }
    return room;
}

} // namespace crash
