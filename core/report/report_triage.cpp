#include "core/report/report_triage.h"

#include "core/report/bug_report_format.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace core {
namespace {

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerCase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
    return lower;
}

std::string_view BaseName(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

bool IsSystemModule(std::string_view module) noexcept {
    // The DLLs that every program's failures pass through: the system's own and the C and C++
    // run-times that a program may load from the system's folder.
    constexpr std::string_view kModules[] = {
        "ntdll.dll",    "kernel32.dll", "kernelbase.dll", "msvcrt.dll",   "ucrtbase.dll",
        "user32.dll",   "win32u.dll",   "gdi32.dll",      "advapi32.dll", "sechost.dll",
        "combase.dll",  "ole32.dll",    "rpcrt4.dll",     "shell32.dll",  "wow64.dll",
        "wow64win.dll", "wow64cpu.dll", "msvcp_win.dll",  "shlwapi.dll",  "comctl32.dll"};
    const std::string lower = LowerCase(BaseName(module));
    if (lower.starts_with("api-ms-win-") || lower.starts_with("vcruntime") ||
        lower.starts_with("msvcp")) {
        return true;
    }
    return std::find(std::begin(kModules), std::end(kModules), lower) != std::end(kModules);
}

bool IsFailureRoutineName(std::string_view function) noexcept {
    // The shown forms of the stored names that IsFailureRoutineSymbol lists; the two lists are
    // checked against each other through DisplaySymbolName by the tests.
    constexpr std::string_view kPrefixes[] = {
        "crash::",
        "__cxa_",
        "_Unwind_",
        "__gxx_personality",
        "__gcc_personality",
        "std::terminate()",
        "std::unexpected()",
        "__cxxabiv1::",
        "__gnu_cxx::__verbose_terminate_handler",
        "std::rethrow_exception",
        "operator new(unsigned int",
        "operator new[](unsigned int",
        "std::__throw_",
        "_invalid_parameter",
    };
    for (const std::string_view prefix : kPrefixes) {
        if (function.starts_with(prefix)) {
            return true;
        }
    }
    // The C names, whole or as a clone (".cold").
    constexpr std::string_view kCNames[] = {"abort", "raise"};
    for (const std::string_view name : kCNames) {
        if (function.starts_with(name) &&
            (function.size() == name.size() || function[name.size()] == '.')) {
            return true;
        }
    }
    return false;
}

std::vector<SignatureFrame> SignatureFrames(const ParsedReport& report) {
    std::vector<SignatureFrame> frames;
    for (const ReportFrame& frame : report.frames) {
        if (frames.size() == kSignatureFrames) {
            break;
        }
        if (!frame.inModule || frame.function.empty() || IsSystemModule(frame.module) ||
            IsFailureRoutineName(frame.function)) {
            continue;
        }
        frames.push_back({std::string(BaseName(frame.unit)), std::string(frame.function)});
    }
    return frames;
}

std::string SignatureText(std::string_view exceptionClass,
                          const std::vector<SignatureFrame>& frames) {
    std::string text(exceptionClass.empty() ? std::string_view("(no class)") : exceptionClass);
    text += " |";
    if (frames.empty()) {
        text += " (no frame of the program)";
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        text += i == 0 ? " " : " < ";
        if (!frames[i].unit.empty()) {
            text += frames[i].unit;
            text += ' ';
        }
        text += frames[i].function;
    }
    return text;
}

std::string SignatureId(std::string_view text) {
    Crc32 crc;
    crc.Update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    std::array<char, 9> hex{};
    std::snprintf(hex.data(), hex.size(), "%08x", static_cast<unsigned>(crc.Value()));
    return std::string(hex.data(), 8);
}

bool Passes(const TriageFilter& filter, const ParsedReport& report) {
    if (!filter.since.empty() && report.dateTime < std::string_view(filter.since)) {
        return false;
    }
    if (!filter.build.empty() && !report.execDateTime.starts_with(filter.build) &&
        !report.version.starts_with(filter.build)) {
        return false;
    }
    return true;
}

std::string SignatureGroup::CommonMessage() const {
    const auto most =
        std::max_element(messages.begin(), messages.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    return most == messages.end() ? std::string() : most->first;
}

std::size_t Triage::NewFile(std::string name) {
    files_.push_back(std::move(name));
    return files_.size() - 1;
}

std::size_t Triage::AddFile(std::string name, std::string_view content) {
    const std::size_t file = NewFile(std::move(name));
    const std::vector<ReportSpan> spans = FindReports(content);
    for (const ReportSpan& span : spans) {
        const std::string_view text = content.substr(span.start, span.end - span.start);
        AddReport(ParseReport(text), {file, span.start, text.size()});
    }
    return spans.size();
}

bool Triage::AddReport(const ParsedReport& report, const ReportPlace& place) {
    if (!Passes(filter_, report)) {
        return false;
    }
    ++reports_;
    std::vector<SignatureFrame> frames = SignatureFrames(report);
    std::string text = SignatureText(report.exceptionClass, frames);
    auto found = groups_.find(text);
    if (found == groups_.end()) {
        SignatureGroup group;
        group.id = SignatureId(text);
        group.text = text;
        group.exceptionClass = std::string(report.exceptionClass);
        group.frames = std::move(frames);
        found = groups_.emplace(std::move(text), std::move(group)).first;
    }
    SignatureGroup& group = found->second;
    group.count += report.count;
    ++group.reports;
    group.files.insert(place.file);
    const BuildKey build{std::string(report.executable), std::string(report.execDateTime),
                         std::string(report.version)};
    group.builds[build] += report.count;
    builds_.insert(build);
    const std::string_view date = report.dateTime;
    if (group.first.empty() || (!date.empty() && date < std::string_view(group.first))) {
        group.first = std::string(date);
    }
    if (group.reports == 1 || date >= std::string_view(group.last)) {
        group.last = std::string(date);
        group.newest = place;
        group.topFrames.clear();
        for (const ReportFrame& frame : report.frames) {
            if (!frame.inModule || frame.function.empty() || IsSystemModule(frame.module) ||
                IsFailureRoutineName(frame.function)) {
                continue;
            }
            group.topFrames.push_back({std::string(frame.module), std::string(BaseName(frame.unit)),
                                       frame.line, std::string(frame.function)});
            if (group.topFrames.size() == kSignatureFrames) {
                break;
            }
        }
    }
    group.messages[std::string(report.exceptionMessage)] += report.count;
    CrcGroup& crc = group.crcs[std::string(report.callstackCrc)];
    crc.count += report.count;
    ++crc.reports;
    return true;
}

std::vector<const SignatureGroup*> Triage::Sorted() const {
    std::vector<const SignatureGroup*> sorted;
    for (const auto& [text, group] : groups_) {
        sorted.push_back(&group);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        if (a->count != b->count) {
            return a->count > b->count;
        }
        return a->reports > b->reports;
    });
    return sorted;
}

const SignatureGroup* Triage::Find(std::string_view id) const {
    for (const auto& [text, group] : groups_) {
        if (group.id == id) {
            return &group;
        }
    }
    return nullptr;
}

BuildKey Triage::NewestBuild() const {
    BuildKey newest;
    for (const BuildKey& build : builds_) {
        if (newest.execDateTime.empty() || build.execDateTime > newest.execDateTime) {
            newest = build;
        }
    }
    return newest;
}

bool Triage::IsNew(const SignatureGroup& group) const {
    if (builds_.size() < 2) {
        return false;
    }
    const BuildKey newest = NewestBuild();
    return std::all_of(group.builds.begin(), group.builds.end(), [&](const auto& build) {
        return build.first.execDateTime == newest.execDateTime;
    });
}

} // namespace core
