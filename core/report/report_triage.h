// Grouping collected bug reports by failure, in two levels: a signature that survives rebuilds
// (the exception class and the first program frames of the failing thread, by unit and
// function), and inside it the exact "callstack crc" groups. Reads file contents one at a time
// and keeps copies of what it shows, never the contents, so that memory stays bounded by the
// largest file.
#pragma once

#include "core/report/report_reader.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// How many program frames a signature takes.
inline constexpr std::size_t kSignatureFrames = 3;

// Whether `module` is one of the system's or the C run-time's DLLs, whose frames a signature
// skips (compared without regard to ASCII case).
bool IsSystemModule(std::string_view module) noexcept;

// Whether a function name as a call stack shows it (demangled, as DisplaySymbolName gives it)
// names one of the failure routines that IsFailureRoutineSymbol recognises by its stored name:
// the crash reporter's, the C++ run-time's throw, unwind and terminate routines, operator new,
// abort and raise.
bool IsFailureRoutineName(std::string_view function) noexcept;

// One frame of a signature.
struct SignatureFrame {
    std::string unit; // the file name only
    std::string function;
    bool operator==(const SignatureFrame&) const = default;
};

// The frames of `report` a signature takes: in order, those that name a function, lie in a
// module that is not the system's, and are no failure routine; at most kSignatureFrames.
std::vector<SignatureFrame> SignatureFrames(const ParsedReport& report);

// The signature's text ("access violation | main.cpp ReadNull() < main.cpp Run()") and its short
// name, the CRC-32 of that text as 8 hexadecimal digits.
std::string SignatureText(std::string_view exceptionClass,
                          const std::vector<SignatureFrame>& frames);
std::string SignatureId(std::string_view text);

// A build as reports name it.
struct BuildKey {
    std::string executable;
    std::string execDateTime;
    std::string version;
    auto operator<=>(const BuildKey&) const = default;
};

// Which reports count.
struct TriageFilter {
    std::string since; // "date/time" at or after this (compared as text: both are ISO dates)
    std::string build; // "exec. date/time" or "version" starting with this
};

bool Passes(const TriageFilter& filter, const ParsedReport& report);

// Where a report was read, to find it again.
struct ReportPlace {
    std::size_t file = 0; // index into Triage::Files()
    std::size_t start = 0;
    std::size_t size = 0;
};

struct ShownFrame {
    std::string module;
    std::string unit;
    std::uint32_t line = 0;
    std::string function;
};

struct CrcGroup {
    std::uint64_t count = 0;
    std::size_t reports = 0;
};

struct SignatureGroup {
    std::string id;
    std::string text;
    std::string exceptionClass;
    std::vector<SignatureFrame> frames;
    std::uint64_t count = 0; // the sum of the reports' counts
    std::size_t reports = 0;
    std::set<std::size_t> files;
    std::map<BuildKey, std::uint64_t> builds; // and the count of each
    std::string first;                        // the earliest "date/time"
    std::string last;                         // the latest
    std::map<std::string, std::uint64_t> messages;
    std::map<std::string, CrcGroup> crcs;
    // The newest report (the latest "date/time"; the later one read on a tie) and its frames.
    ReportPlace newest;
    std::vector<ShownFrame> topFrames;

    std::string CommonMessage() const;
};

class Triage {
public:
    explicit Triage(TriageFilter filter = {}) : filter_(std::move(filter)) {}

    // Reads every report of `content`, the content of the file `name`. Returns the number of
    // reports found (counted or filtered out).
    std::size_t AddFile(std::string name, std::string_view content);
    // The same in steps, for a reader that changes a report before it counts (symbolizes it):
    // NewFile names the file and gives its index for the reports' places.
    std::size_t NewFile(std::string name);
    // Counts one report unless the filter leaves it out; returns whether it counted.
    bool AddReport(const ParsedReport& report, const ReportPlace& place);

    const std::vector<std::string>& Files() const noexcept { return files_; }
    std::size_t Reports() const noexcept { return reports_; }
    // The groups, the highest total count first (then more reports, then the signature's text).
    std::vector<const SignatureGroup*> Sorted() const;
    const SignatureGroup* Find(std::string_view id) const;
    // The newest build of all those seen, by "exec. date/time".
    BuildKey NewestBuild() const;
    // Whether every report of `group` comes from the newest build while older builds exist.
    bool IsNew(const SignatureGroup& group) const;

private:
    TriageFilter filter_;
    std::vector<std::string> files_;
    std::map<std::string, SignatureGroup, std::less<>> groups_;
    std::set<BuildKey> builds_;
    std::size_t reports_ = 0;
};

} // namespace core
