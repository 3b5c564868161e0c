#include "tools/report_triage/report_triage_tool.h"

#include "core/archive/zip_archive.h"
#include "core/image/pe_image.h"
#include "core/report/report_reader.h"
#include "core/report/report_triage.h"
#include "core/stack/symbolizer.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tools {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWidth = 100;        // the table fits a terminal of 100 columns
constexpr std::size_t kLongLine = 1 << 20; // a line this long is no report's

std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

std::string Fit(std::string text, std::size_t width) {
    if (text.size() > width) {
        text.resize(width - 3);
        text += "...";
    }
    return text;
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Bytes that are not UTF-8 would make the JSON invalid: each becomes U+FFFD.
std::string ValidUtf8(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80         ? 1
                             : (byte >> 5) == 6  ? 2
                             : (byte >> 4) == 14 ? 3
                             : (byte >> 3) == 30 ? 4
                                                 : 0;
        bool valid = length != 0 && i + length <= text.size() && (length == 1 || byte >= 0xc2);
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(text[i + k]) >> 6) == 2;
        }
        if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

std::string Json(std::string_view text) {
    return JsonString(ValidUtf8(text));
}

// The debug copy of an executable and what a report must agree with to be of its build.
class DebugCopy {
public:
    // The copy in `bytes` (which it keeps), named `name`; `path` says where it came from.
    static std::unique_ptr<DebugCopy> FromBytes(std::vector<std::uint8_t> bytes, std::string name,
                                                std::string path, std::string& error) {
        auto copy = std::unique_ptr<DebugCopy>(new DebugCopy());
        copy->bytes_ = std::move(bytes);
        copy->image_ = core::PeImage::Parse(copy->bytes_, core::PeLayout::File);
        if (!copy->image_) {
            error = "is not a PE image";
            return nullptr;
        }
        copy->symbolizer_ = std::make_unique<core::Symbolizer>(
            copy->bytes_, core::PeLayout::File, core::DeriveReportTablesFromDebugInfo);
        copy->name_ = std::move(name);
        copy->path_ = std::move(path);
        return copy;
    }

    const std::string& Name() const { return name_; }
    const std::string& Path() const { return path_; }

    enum class Verdict { Same, OtherBuild, Unknown };

    // Whether `report` comes from this build: the executable's name, and then what the report
    // shows of the code: the bytes it disassembled and the function and offset of each of its
    // frames that names one must be this file's at the same addresses. A report that shows
    // neither cannot be told apart and counts as another build.
    Verdict Judge(std::string_view text, const core::ParsedReport& report,
                  std::optional<std::uint32_t>& base) const {
        if (!EqualsIgnoringCase(report.executable, name_)) {
            return Verdict::OtherBuild;
        }
        base = BaseOf(text, report);
        if (!base) {
            return Verdict::Unknown;
        }
        std::size_t agreed = 0;
        const std::vector<bool> returns = ReturnAddresses(report.frames);
        for (std::size_t i = 0; i < report.frames.size(); ++i) {
            const core::ReportFrame& frame = report.frames[i];
            if (!InProgram(frame, report) || frame.function.empty() || frame.moduleOffset) {
                continue;
            }
            const std::uint32_t back = returns[i] ? 1 : 0;
            std::vector<core::SymbolInfo> chain;
            symbolizer_->DescribeChain(frame.address - *base - back, chain);
            const bool same = std::any_of(chain.begin(), chain.end(), [&](const auto& entry) {
                return entry.function == frame.function && entry.functionOffset &&
                       *entry.functionOffset + back == frame.offset;
            });
            if (!same) {
                return Verdict::OtherBuild;
            }
            ++agreed;
        }
        for (const core::ReportCode& code : core::DisassembledCode(text)) {
            if (code.address < *base) {
                continue;
            }
            const std::string bytes = HexBytesAt(code.address - *base, code.hexBytes.size());
            if (bytes.empty()) {
                continue; // another module's code
            }
            if (!EqualsIgnoringCase(bytes, code.hexBytes)) {
                return Verdict::OtherBuild;
            }
            ++agreed;
        }
        return agreed > 0 ? Verdict::Same : Verdict::Unknown;
    }

    // The frames of `report` with what the debug information tells added where the report
    // lacks the function or the unit: each such address becomes its chain of inlined calls.
    // Strings made here live in `storage`.
    std::vector<core::ReportFrame> Symbolize(const core::ParsedReport& report, std::uint32_t base,
                                             std::deque<std::string>& storage,
                                             std::vector<std::int64_t>& distances) const {
        return Symbolize(report.frames, report, base, storage, distances);
    }

    // The same for another of the report's stacks, `stack`.
    std::vector<core::ReportFrame> Symbolize(const std::vector<core::ReportFrame>& stack,
                                             const core::ParsedReport& report, std::uint32_t base,
                                             std::deque<std::string>& storage,
                                             std::vector<std::int64_t>& distances) const {
        std::vector<core::ReportFrame> frames;
        distances.clear();
        const std::vector<bool> returns = ReturnAddresses(stack);
        std::optional<std::uint32_t> expanded;
        for (std::size_t i = 0; i < stack.size(); ++i) {
            const core::ReportFrame& frame = stack[i];
            if (expanded && *expanded != frame.address) {
                expanded.reset();
            }
            if (!InProgram(frame, report) || (!frame.function.empty() && !frame.unit.empty())) {
                frames.push_back(frame);
                distances.push_back(kNoDistance);
                continue;
            }
            if (expanded && *expanded == frame.address) {
                continue; // another entry at the address whose chain was just added
            }
            const std::uint32_t back = returns[i] ? 1 : 0;
            std::vector<core::SymbolInfo> chain;
            symbolizer_->DescribeChain(frame.address - base - back, chain);
            if (chain.empty() ||
                (chain.size() == 1 && chain[0].function.empty() && chain[0].unit.empty())) {
                frames.push_back(frame);
                distances.push_back(kNoDistance);
                continue;
            }
            for (const core::SymbolInfo& entry : chain) {
                core::ReportFrame added = frame;
                added.function = storage.emplace_back(entry.function);
                added.unit = storage.emplace_back(entry.unit);
                added.line = entry.line.value_or(0);
                if (entry.functionOffset) {
                    added.offset = *entry.functionOffset + back;
                    added.moduleOffset = false;
                }
                frames.push_back(added);
                distances.push_back(entry.lineDistance.value_or(kNoDistance));
            }
            expanded = frame.address;
        }
        return frames;
    }

    static constexpr std::int64_t kNoDistance = INT64_MIN;

private:
    DebugCopy() = default;

    // Which entries show a return address: every frame but the innermost, whose entries (one
    // per function inlined there) share one address. A return address follows its call, so
    // the call's line is looked up one byte before it, as the reporter does.
    static std::vector<bool> ReturnAddresses(const std::vector<core::ReportFrame>& frames) {
        std::vector<bool> returns(frames.size(), true);
        for (std::size_t i = 0; i < frames.size() && frames[i].address == frames[0].address; ++i) {
            returns[i] = false;
        }
        return returns;
    }

    static bool InProgram(const core::ReportFrame& frame, const core::ParsedReport& report) {
        return frame.inModule && EqualsIgnoringCase(frame.module, report.executable);
    }

    // The executable's base: from the modules section, else from a frame that shows its
    // offset into the module.
    static std::optional<std::uint32_t> BaseOf(std::string_view text,
                                               const core::ParsedReport& report) {
        if (auto base = core::ModuleBase(text, report.executable)) {
            return base;
        }
        for (const core::ReportFrame& frame : report.frames) {
            if (InProgram(frame, report) && frame.moduleOffset && frame.address >= frame.offset) {
                return frame.address - frame.offset;
            }
        }
        return std::nullopt;
    }

    // The file's bytes at `rva` as the disassembly shows them ("89 5c 24 08"), `textSize`
    // characters long; empty outside its code.
    std::string HexBytesAt(std::uint32_t rva, std::size_t textSize) const {
        const core::PeSection* section = image_->SectionAt(rva);
        const std::uint32_t count = static_cast<std::uint32_t>((textSize + 1) / 3);
        if (section == nullptr || !section->IsCode()) {
            return {};
        }
        const std::span<const std::uint8_t> bytes = image_->At(rva, count);
        if (bytes.size() != count) {
            return {};
        }
        std::string hex;
        for (const std::uint8_t byte : bytes) {
            char pair[4];
            std::snprintf(pair, sizeof pair, hex.empty() ? "%02x" : " %02x", byte);
            hex += pair;
        }
        return hex;
    }

    std::vector<std::uint8_t> bytes_;
    std::optional<core::PeImage> image_;
    std::unique_ptr<core::Symbolizer> symbolizer_;
    std::string name_;
    std::string path_;
};

std::optional<std::vector<std::uint8_t>> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>{});
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// What --debug names: one debug copy, or the release's debug ZIP, from which each report gets
// the copy named as its executable. A ZIP's members are unpacked when a report first needs one.
class DebugCopies {
public:
    static std::unique_ptr<DebugCopies> Load(const fs::path& path, std::string& error) {
        std::optional<std::vector<std::uint8_t>> bytes = ReadBytes(path);
        if (!bytes) {
            error = "cannot be read";
            return nullptr;
        }
        auto copies = std::unique_ptr<DebugCopies>(new DebugCopies());
        copies->path_ = Utf8(path);
        const bool pe = bytes->size() >= 2 && (*bytes)[0] == 'M' && (*bytes)[1] == 'Z';
        core::ZipError zipError = core::ZipError::NotAZip;
        if (!pe) {
            copies->zipBytes_ = std::move(*bytes);
            copies->archive_ = core::ZipArchive::Open(copies->zipBytes_, zipError);
            if (copies->archive_) {
                return copies;
            }
            if (zipError != core::ZipError::NotAZip) {
                error = std::string(core::ZipErrorText(zipError));
                return nullptr;
            }
            bytes = std::move(copies->zipBytes_);
        }
        copies->single_ =
            DebugCopy::FromBytes(std::move(*bytes), Utf8(path.filename()), copies->path_, error);
        if (!copies->single_) {
            error = pe ? error : "is neither a PE image nor a ZIP archive";
            return nullptr;
        }
        return copies;
    }

    const std::string& Path() const { return path_; }

    // The copy that a report of `executable` is to be checked against; nothing when the ZIP
    // holds none. What goes wrong with a member is told once, in `warnings`.
    const DebugCopy* For(std::string_view executable, std::vector<std::string>& warnings) const {
        if (single_) {
            return single_.get();
        }
        std::string key(executable);
        std::transform(key.begin(), key.end(), key.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
        const auto known = unpacked_.find(key);
        if (known != unpacked_.end()) {
            return known->second.get();
        }
        std::unique_ptr<DebugCopy>& copy = unpacked_[key];
        const std::vector<const core::ZipMember*> found = archive_->FindByFileName(executable);
        if (found.empty()) {
            return nullptr;
        }
        const core::ZipMember& member = *found.front();
        const std::string where = path_ + "/" + member.name;
        if (found.size() > 1) {
            warnings.push_back(path_ + ": holds " + std::to_string(found.size()) + " files named " +
                               std::string(executable) + "; " + member.name + " taken");
        }
        std::vector<std::uint8_t> bytes;
        const core::ZipError error = archive_->Extract(member, bytes);
        if (error != core::ZipError::None) {
            warnings.push_back(where + ": cannot be unpacked: the archive " +
                               std::string(core::ZipErrorText(error)));
            return nullptr;
        }
        std::string problem;
        copy = DebugCopy::FromBytes(std::move(bytes), std::string(executable), where, problem);
        if (!copy) {
            warnings.push_back(where + ": " + problem);
        }
        return copy.get();
    }

private:
    DebugCopies() = default;

    std::string path_;
    std::unique_ptr<DebugCopy> single_;
    std::vector<std::uint8_t> zipBytes_;
    std::optional<core::ZipArchive> archive_;
    mutable std::map<std::string, std::unique_ptr<DebugCopy>> unpacked_; // by lower-case name
};

// A call-stack entry in the report's columns.
std::string EntryLine(const core::ReportFrame& frame, std::int64_t distance) {
    char address[16];
    std::snprintf(address, sizeof address, "%08X", frame.address);
    std::string line = "  " + std::string(address);
    if (!frame.inModule) {
        return line + " ? (no module)";
    }
    char offset[16];
    std::snprintf(offset, sizeof offset, frame.moduleOffset ? "+%08X" : "+%X", frame.offset);
    const auto pad = [&](std::string_view text, std::size_t width) {
        line += text;
        line.append(text.size() < width ? width - text.size() : 1, ' ');
    };
    line += ' ';
    pad(offset, 10);
    pad(frame.module, 16);
    const std::string_view unit = frame.unit.substr(frame.unit.find_last_of("/\\") + 1);
    pad(unit, 16);
    const std::string number = frame.line != 0 ? std::to_string(frame.line) : std::string();
    line.append(number.size() < 5 ? 5 - number.size() : 0, ' ');
    line += number + ' ';
    std::string relative;
    if (frame.line != 0 && distance != DebugCopy::kNoDistance) {
        relative = (distance < 0 ? "-" : "+") + std::to_string(distance < 0 ? -distance : distance);
    }
    pad(relative, 6);
    line += frame.function;
    while (frame.function.empty() && !line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

struct Options {
    bool json = false;
    std::optional<std::string> show;
    core::TriageFilter filter;
    std::optional<fs::path> debug;
    std::vector<fs::path> paths;
};

bool IsCandidate(const fs::path& file) {
    std::string ext = Utf8(file.extension());
    return EqualsIgnoringCase(ext, ".txt");
}

// Every file to read: each named file, and in each named folder every *.txt below it.
std::vector<std::pair<fs::path, bool>> CollectFiles(const std::vector<fs::path>& paths,
                                                    std::vector<std::string>& warnings) {
    std::vector<std::pair<fs::path, bool>> files; // and whether it was named
    for (const fs::path& path : paths) {
        std::error_code error;
        if (!fs::is_directory(path, error)) {
            files.emplace_back(path, true);
            continue;
        }
        std::vector<fs::path> found;
        fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied,
                                            error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            std::error_code typeError;
            if (it->is_regular_file(typeError) && IsCandidate(it->path())) {
                found.push_back(it->path());
            }
        }
        if (error) {
            warnings.push_back(Utf8(path) + ": folder not searched whole: " + error.message());
        }
        std::sort(found.begin(), found.end());
        for (fs::path& file : found) {
            files.emplace_back(std::move(file), false);
        }
    }
    return files;
}

std::optional<std::string> ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string content;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size > 0) {
        content.resize(static_cast<std::size_t>(size));
        in.read(content.data(), static_cast<std::streamsize>(size));
        content.resize(static_cast<std::size_t>(in.gcount()));
    } else {
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (in.bad()) {
        return std::nullopt;
    }
    return content;
}

// What a file holds besides reports that is worth a warning.
void CheckContent(const std::string& name, std::string_view content,
                  std::vector<std::string>& warnings) {
    if (content.starts_with("\xff\xfe") || content.starts_with("\xfe\xff")) {
        warnings.push_back(name + ": UTF-16 text, which holds no report (reports are UTF-8)");
        return;
    }
    if (content.find('\0') != std::string_view::npos) {
        warnings.push_back(name + ": holds binary data; only the reports in it are read");
    }
    std::size_t longest = 0;
    for (std::size_t at = 0; at < content.size();) {
        const std::size_t end = std::min(content.size(), content.find('\n', at));
        longest = std::max(longest, end - at);
        at = end + 1;
    }
    if (longest >= kLongLine) {
        warnings.push_back(name + ": a line of " + std::to_string(longest) +
                           " bytes; a report in it is read as far as it goes");
    }
}

struct SymbolizeCounts {
    std::size_t same = 0;
    std::size_t other = 0;
};

// Reads one file's reports into `triage`, symbolized where a debug copy is of their build.
std::size_t ReadReports(core::Triage& triage, std::string name, std::string_view content,
                        const DebugCopies* debugs, SymbolizeCounts& counts,
                        std::vector<std::string>& warnings) {
    const std::size_t file = triage.NewFile(std::move(name));
    const std::vector<core::ReportSpan> spans = core::FindReports(content);
    std::deque<std::string> storage;
    std::vector<std::int64_t> distances;
    for (const core::ReportSpan& span : spans) {
        const std::string_view text = content.substr(span.start, span.end - span.start);
        core::ParsedReport report = core::ParseReport(text);
        if (debugs != nullptr && core::Passes({}, report)) {
            const DebugCopy* debug = debugs->For(report.executable, warnings);
            std::optional<std::uint32_t> base;
            if (debug != nullptr && debug->Judge(text, report, base) == DebugCopy::Verdict::Same) {
                report.frames = debug->Symbolize(report, *base, storage, distances);
                if (triage.AddReport(report, {file, span.start, text.size()})) {
                    ++counts.same;
                }
                storage.clear();
                continue;
            }
            if (triage.AddReport(report, {file, span.start, text.size()})) {
                ++counts.other;
            }
            continue;
        }
        triage.AddReport(report, {file, span.start, text.size()});
    }
    return spans.size();
}

void PrintTable(const core::Triage& triage, std::ostream& out) {
    const auto groups = triage.Sorted();
    char row[256];
    std::snprintf(row, sizeof row, "%-8s %7s %7s %5s %6s  %-16s  %-16s  %s", "SIG", "COUNT",
                  "REPORTS", "FILES", "BUILDS", "FIRST", "LAST", "NEW");
    out << row << '\n';
    for (const core::SignatureGroup* group : groups) {
        std::snprintf(row, sizeof row, "%-8s %7llu %7zu %5zu %6zu  %-16.16s  %-16.16s  %s",
                      group->id.c_str(), static_cast<unsigned long long>(group->count),
                      group->reports, group->files.size(), group->builds.size(),
                      group->first.c_str(), group->last.c_str(), triage.IsNew(*group) ? "new" : "");
        std::string line = row;
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out << line << '\n';
        out << Fit("  " +
                       (group->exceptionClass.empty() ? std::string("(no class)")
                                                      : group->exceptionClass) +
                       ": " + Fit(group->CommonMessage(), kWidth),
                   kWidth)
            << '\n';
        for (const core::ShownFrame& frame : group->topFrames) {
            std::string place = frame.unit;
            if (frame.line != 0) {
                place += ":" + std::to_string(frame.line);
            }
            out << Fit("    " + (place.empty() ? frame.module : place) + "  " + frame.function,
                       kWidth)
                << '\n';
        }
        if (group->topFrames.empty()) {
            out << "    (no frame of the program)\n";
        }
        if (group->crcs.size() > 1) {
            std::string crcs = "    callstacks:";
            for (const auto& [crc, counted] : group->crcs) {
                crcs += " " + (crc.empty() ? std::string("(none)") : crc) + " x" +
                        std::to_string(counted.count);
            }
            out << Fit(crcs, kWidth) << '\n';
        }
    }
}

void PrintJson(const core::Triage& triage, const std::vector<std::string>& warnings,
               std::size_t filesRead, const DebugCopies* debug, const SymbolizeCounts& counts,
               std::ostream& out) {
    out << "{\n  \"format\": \"report-triage 1\",\n  \"files_read\": " << filesRead
        << ",\n  \"reports\": " << triage.Reports() << ",\n  \"warnings\": [";
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        out << (i ? ", " : "") << Json(warnings[i]);
    }
    out << "],\n";
    if (debug != nullptr) {
        out << "  \"debug\": {\"file\": " << Json(debug->Path())
            << ", \"symbolized_reports\": " << counts.same
            << ", \"other_build_reports\": " << counts.other << "},\n";
    }
    out << "  \"signatures\": [";
    const auto groups = triage.Sorted();
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const core::SignatureGroup& group = *groups[g];
        out << (g ? "," : "") << "\n    {\"id\": " << Json(group.id)
            << ", \"signature\": " << Json(group.text)
            << ", \"exception_class\": " << Json(group.exceptionClass) << ", \"frames\": [";
        for (std::size_t i = 0; i < group.frames.size(); ++i) {
            out << (i ? ", " : "") << "{\"unit\": " << Json(group.frames[i].unit)
                << ", \"function\": " << Json(group.frames[i].function) << "}";
        }
        out << "],\n     \"count\": " << group.count << ", \"reports\": " << group.reports
            << ", \"files\": [";
        std::size_t i = 0;
        for (const std::size_t file : group.files) {
            out << (i++ ? ", " : "") << Json(triage.Files()[file]);
        }
        out << "],\n     \"builds\": [";
        i = 0;
        for (const auto& [build, count] : group.builds) {
            out << (i++ ? ", " : "") << "{\"executable\": " << Json(build.executable)
                << ", \"exec_date_time\": " << Json(build.execDateTime)
                << ", \"version\": " << Json(build.version) << ", \"count\": " << count << "}";
        }
        out << "],\n     \"first\": " << Json(group.first) << ", \"last\": " << Json(group.last)
            << ", \"new\": " << (triage.IsNew(group) ? "true" : "false")
            << ",\n     \"message\": " << Json(group.CommonMessage())
            << ",\n     \"top_frames\": [";
        for (std::size_t k = 0; k < group.topFrames.size(); ++k) {
            const core::ShownFrame& frame = group.topFrames[k];
            out << (k ? ", " : "") << "{\"module\": " << Json(frame.module)
                << ", \"unit\": " << Json(frame.unit) << ", \"line\": " << frame.line
                << ", \"function\": " << Json(frame.function) << "}";
        }
        out << "],\n     \"callstacks\": [";
        i = 0;
        for (const auto& [crc, counted] : group.crcs) {
            out << (i++ ? ", " : "") << "{\"crc\": " << Json(crc)
                << ", \"count\": " << counted.count << ", \"reports\": " << counted.reports << "}";
        }
        out << "]}";
    }
    out << "\n  ]\n}\n";
}

// One thread's stack as --show gives it.
struct ShownStack {
    std::string_view title;
    std::size_t start = 0; // where its entries lie in the report
    std::size_t end = 0;
    std::vector<core::ReportFrame> frames;
    std::vector<std::int64_t> distances;
};

void PrintFramesJson(const std::vector<core::ReportFrame>& frames, std::ostream& out) {
    out << "[";
    for (std::size_t i = 0; i < frames.size(); ++i) {
        char address[16];
        std::snprintf(address, sizeof address, "%08X", frames[i].address);
        out << (i ? ",\n  " : "") << "{\"address\": " << Json(address)
            << ", \"module\": " << Json(frames[i].module) << ", \"unit\": " << Json(frames[i].unit)
            << ", \"line\": " << frames[i].line << ", \"function\": " << Json(frames[i].function)
            << "}";
    }
    out << "]";
}

// Prints the newest report of a group, every thread's stack symbolized where a debug copy is
// of its build.
int Show(const core::Triage& triage, const std::string& id, const DebugCopies* debugs, bool json,
         std::ostream& out, std::ostream& err) {
    const core::SignatureGroup* group = triage.Find(id);
    if (group == nullptr) {
        err << "report-triage: no signature " << id << " among the reports read\n";
        return 2;
    }
    const std::string& file = triage.Files()[group->newest.file];
    const std::optional<std::string> content = ReadWhole(fs::u8path(file));
    if (!content || content->size() < group->newest.start + group->newest.size) {
        err << "report-triage: " << file << ": cannot be read again\n";
        return 1;
    }
    const std::string_view text =
        std::string_view(*content).substr(group->newest.start, group->newest.size);
    const core::ParsedReport report = core::ParseReport(text);
    std::vector<ShownStack> stacks; // the failing thread's first
    if (!report.failingThread.empty()) {
        stacks.push_back({report.failingThread,
                          report.framesSectionStart,
                          report.framesSectionEnd,
                          report.frames,
                          {}});
    }
    for (core::ReportStack& stack : core::OtherThreadStacks(text, report)) {
        stacks.push_back({stack.title, stack.start, stack.end, std::move(stack.frames), {}});
    }
    for (ShownStack& stack : stacks) {
        stack.distances.assign(stack.frames.size(), DebugCopy::kNoDistance);
    }
    std::string note;
    std::deque<std::string> storage;
    bool symbolized = false;
    if (debugs != nullptr) {
        std::vector<std::string> warnings; // told already while reading
        const DebugCopy* debug = debugs->For(report.executable, warnings);
        std::optional<std::uint32_t> base;
        if (debug != nullptr && debug->Judge(text, report, base) == DebugCopy::Verdict::Same) {
            for (ShownStack& stack : stacks) {
                stack.frames =
                    debug->Symbolize(stack.frames, report, *base, storage, stack.distances);
            }
            symbolized = true;
            note = "symbolized with " + debug->Path();
        } else {
            note = "not symbolized: the report is not of the build of " + debugs->Path();
        }
    }
    std::string shown;
    if (symbolized) {
        std::size_t copied = 0;
        for (const ShownStack& stack : stacks) {
            shown += text.substr(copied, stack.start - copied);
            for (std::size_t i = 0; i < stack.frames.size(); ++i) {
                shown += EntryLine(stack.frames[i], stack.distances[i]) + "\r\n";
            }
            copied = stack.end;
        }
        shown += text.substr(copied);
    } else {
        shown = std::string(text);
    }
    if (json) {
        out << "{\"format\": \"report-triage 1\", \"id\": " << Json(group->id)
            << ", \"file\": " << Json(file) << ", \"note\": " << Json(note) << ",\n \"frames\": ";
        PrintFramesJson(stacks.empty() ? std::vector<core::ReportFrame>() : stacks[0].frames, out);
        out << ",\n \"threads\": [";
        for (std::size_t i = 0; i < stacks.size(); ++i) {
            out << (i ? ",\n  " : "") << "{\"title\": " << Json(stacks[i].title)
                << ", \"frames\": ";
            PrintFramesJson(stacks[i].frames, out);
            out << "}";
        }
        out << "],\n \"report\": " << Json(shown) << "}\n";
        return 0;
    }
    if (!note.empty()) {
        out << "(" << note << ")\n";
    }
    out << "(from " << file << ")\n" << shown;
    if (!shown.ends_with("\n")) {
        out << "\n";
    }
    return 0;
}

constexpr std::string_view kUsage =
    "usage: report-triage [--json] [--show SIGNATURE] [--since DATE] [--build BUILD]\n"
    "                     [--debug EXECUTABLE|DEBUG_ZIP] FILE|FOLDER...\n";

} // namespace

int RunReportTriage(const std::vector<fs::path>& arguments, std::ostream& out, std::ostream& err) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string argument = Utf8(arguments[i]);
        const bool hasValue = i + 1 < arguments.size();
        if (argument == "--json") {
            options.json = true;
        } else if ((argument == "--show" || argument == "--since" || argument == "--build" ||
                    argument == "--debug") &&
                   hasValue) {
            const fs::path& value = arguments[++i];
            if (argument == "--show") {
                options.show = Utf8(value);
            } else if (argument == "--since") {
                options.filter.since = Utf8(value);
            } else if (argument == "--build") {
                options.filter.build = Utf8(value);
            } else {
                options.debug = value;
            }
        } else if (argument.starts_with("--")) {
            err << kUsage;
            return 2;
        } else {
            options.paths.push_back(arguments[i]);
        }
    }
    if (options.paths.empty()) {
        err << kUsage;
        return 2;
    }
    std::unique_ptr<DebugCopies> debug;
    if (options.debug) {
        std::string error;
        debug = DebugCopies::Load(*options.debug, error);
        if (!debug) {
            err << "report-triage: " << Utf8(*options.debug) << ": " << error << '\n';
            return 2;
        }
    }

    std::vector<std::string> warnings;
    core::Triage triage(options.filter);
    SymbolizeCounts counts;
    std::size_t filesRead = 0;
    for (const auto& [path, named] : CollectFiles(options.paths, warnings)) {
        const std::string name = Utf8(path);
        const std::optional<std::string> content = ReadWhole(path);
        if (!content) {
            warnings.push_back(name + ": cannot be read");
            continue;
        }
        std::vector<std::string> fileWarnings;
        CheckContent(name, *content, fileWarnings);
        const std::size_t found =
            ReadReports(triage, name, *content, debug.get(), counts, fileWarnings);
        if (found == 0 && !named && !EqualsIgnoringCase(Utf8(path.filename()), "bugreport.txt")) {
            continue; // some other text file in the folder
        }
        ++filesRead;
        warnings.insert(warnings.end(), fileWarnings.begin(), fileWarnings.end());
        if (found == 0) {
            warnings.push_back(name + ": holds no bug report");
        }
    }
    for (const std::string& warning : warnings) {
        err << "report-triage: warning: " << warning << '\n';
    }
    if (filesRead == 0) {
        err << "report-triage: nothing could be read\n";
        return 1;
    }
    if (options.show) {
        return Show(triage, *options.show, debug.get(), options.json, out, err);
    }
    if (options.json) {
        PrintJson(triage, warnings, filesRead, debug.get(), counts, out);
        return 0;
    }
    PrintTable(triage, out);
    if (debug) {
        out << "\n"
            << counts.same << " reports symbolized with " << debug->Path() << "; " << counts.other
            << " of other builds left as they are\n";
    }
    return 0;
}

} // namespace tools
