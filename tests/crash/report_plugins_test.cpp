// The three report plug-ins under Wine, checked against what the test reads from the system
// by other routes (Toolhelp32 for the modules, its own SetupAPI and version queries).
#include "crash/plugins/hardware_plugin.h"
#include "crash/plugins/modules_plugin.h"
#include "crash/plugins/processes_plugin.h"
#include "crash/plugins/registry.h"
#include "crash/plugins/standard_plugins.h"
#include "crash/plugins/system_libraries.h"

#include "core/report/plugin_section.h"
#include "tests/support/test_files.h"
#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <setupapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using Routine = crash::ReportPluginRoutine;

// The name labels failures and also selects the looser comparison that the processes section
// needs.
struct NamedRoutine {
    const char* name;
    Routine routine;
};

const NamedRoutine kRoutines[] = {
    {"modules", crash::WriteModulesSection},
    {"processes", crash::WriteProcessesSection},
    {"hardware", crash::WriteHardwareSection},
};

// Runs `routine` on a span of `capacity` bytes inside a larger buffer and checks that nothing
// outside the span was written and that the count it returns fits the span.
std::string RunRoutine(Routine routine, std::size_t capacity = 256 * 1024) {
    // The whole buffer starts out filled with this value, so a margin byte that differs afterwards
    // was written by the routine.
    constexpr char kGuard = '\x5a';
    constexpr std::size_t kMargin = 256;
    std::vector<char> buffer(capacity + 2 * kMargin, kGuard);
    // The routine sees only the middle part. With capacity 0 the two margins touch, and there is
    // no byte that it may write.
    const std::size_t written = routine(std::span<char>(buffer.data() + kMargin, capacity));
    EXPECT_LE(written, capacity);
    for (std::size_t i = 0; i < kMargin; ++i) {
        EXPECT_EQ(buffer[i], kGuard) << "written before the span at " << i;
        EXPECT_EQ(buffer[kMargin + capacity + i], kGuard) << "written after the span at " << i;
    }
    // The count is clamped because EXPECT_LE does not stop the function; a count that is too large
    // must not make the string run past the span.
    return std::string(buffer.data() + kMargin, std::min(written, capacity));
}

// Empty text gives no lines, while text that ends in CR LF gives a last empty line: "a\r\nb\r\n"
// becomes "a", "b" and "". ExpectWellFormed relies on that to notice a line break at the end.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        const std::size_t end = text.find("\r\n", start);
        lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 2;
    }
    return lines;
}

// CR LF between lines only: no empty line, no line break at the end, no CR or LF elsewhere.
void ExpectWellFormed(const std::string& text) {
    for (const std::string& line : SplitLines(text)) {
        EXPECT_FALSE(line.empty()) << "an empty line in:\n" << text;
        // SplitLines has already consumed each CR LF pair, so a CR or LF still inside a line
        // stands alone.
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "a lone CR or LF: " << line;
    }
}

std::string Utf8(const std::wstring& text) {
    return test_support::ToUtf8(text);
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        // Changes ASCII letters only. The bytes of multi-byte UTF-8 characters stay as they are
        // and the length is kept, so comparisons by position still hold.
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return text;
}

// Formats the low 32 bits as eight upper-case digits, so 0x400000 gives "00400000". The ninth char
// of the buffer holds the terminator.
std::string Hex8(std::uintptr_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

// A null module stands for the executable of the process. The returned length leaves out the
// terminator, so it can size the string directly.
std::wstring ModuleFileName(HMODULE module) {
    wchar_t path[1024];
    const DWORD length = ::GetModuleFileNameW(module, path, 1024);
    return std::wstring(path, length);
}

std::wstring FolderOf(const std::wstring& path) {
    return path.substr(0, path.find_last_of(L'\\'));
}

// A processes line that holds all its columns up to the end of the path (or the "-" for a path
// that is not known), as a line cut in the middle would not.
bool IsWholeProcessLine(const std::string& line) {
    std::string lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(" session ") != std::string::npos &&
           lower.find(" gdi ") != std::string::npos &&
           (lower.ends_with(".exe") || lower.ends_with(" -"));
}

class ReportPlugins : public ::testing::Test {
protected:
    // Loads what the routines need first, so that their run changes no module list.
    static void SetUpTestSuite() { crash::PrepareSystemLibraries(); }
};

TEST_F(ReportPlugins, EverySectionIsWellFormedAndCutAtALineBoundary) {
    for (const NamedRoutine& named : kRoutines) {
        SCOPED_TRACE(named.name);
        const std::string whole = RunRoutine(named.routine);
        ASSERT_FALSE(whole.empty());
        ExpectWellFormed(whole);
        const std::vector<std::string> wholeLines = SplitLines(whole);
        // The processes come and go between two runs; a line of a cut run must then be a line
        // of a run around it.
        const std::set<std::string> known(wholeLines.begin(), wholeLines.end());
        // The sizes probe the edges of the cut: no room, room for one byte, exactly the first
        // line, one byte more (too little for another CR LF and line), about half, and one byte
        // short of everything, which must cost the whole last line.
        const std::size_t capacities[] = {0,
                                          1,
                                          wholeLines.front().size(),
                                          wholeLines.front().size() + 1,
                                          whole.size() / 2,
                                          whole.size() - 1};
        for (std::size_t capacity : capacities) {
            SCOPED_TRACE(capacity);
            const std::string cut = RunRoutine(named.routine, capacity);
            ExpectWellFormed(cut);
            // A second full run after the cut one catches processes that started after the first
            // full run and so are not in known.
            const std::string after = RunRoutine(named.routine);
            const std::vector<std::string> afterLines = SplitLines(after);
            for (const std::string& line : SplitLines(cut)) {
                const bool seen =
                    known.count(line) > 0 ||
                    std::find(afterLines.begin(), afterLines.end(), line) != afterLines.end();
                // Processes come and go, and one starting up may show another line in every
                // run (its name not yet known): such a line need only be whole.
                EXPECT_TRUE(seen ||
                            (std::string(named.name) == "processes" && IsWholeProcessLine(line)))
                    << "not a whole line: " << line;
            }
            if (capacity >= wholeLines.front().size()) {
                EXPECT_FALSE(cut.empty()) << "the first line fits";
            }
            if (std::string(named.name) != "processes") {
                // A stable list is cut to its longest run of whole lines that fits.
                std::string expected;
                // Grows by one line at a time and is copied to expected while it still fits. Lines
                // of 10, 12 and 8 bytes give runs of 10, 24 and 34 with their CR LFs, so a
                // capacity of 30 keeps the first two. When not even the first line fits, expected
                // stays empty.
                std::string run;
                for (const std::string& line : wholeLines) {
                    run += (run.empty() ? "" : "\r\n") + line;
                    if (run.size() <= capacity) {
                        expected = run;
                    }
                }
                // Checks more than whole lines: a routine that stopped earlier than it had to, or
                // skipped a long line to fit a later short one, would fail here.
                EXPECT_EQ(cut, expected);
            }
        }
    }
}

// What the test's own version query gives for a file: "6.1.7601.17514", or nothing.
std::optional<std::string> FileVersionText(const std::wstring& path) {
    DWORD handle = 0;
    // A size of 0 means that the file has no version resource or cannot be read; both count as no
    // version.
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) {
        return std::nullopt;
    }
    std::vector<char> data(size);
    void* fixed = nullptr;
    UINT length = 0;
    // The root block L"\\" is the fixed version structure. VerQueryValueW returns a pointer into
    // data, so data has to stay alive until the text is built.
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, data.data()) ||
        !::VerQueryValueW(data.data(), L"\\", &fixed, &length) || length == 0) {
        return std::nullopt;
    }
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    // Each 32-bit half packs two numbers, the first in the high word: 0x00060001 gives 6.1, and
    // 0x1DB1446A gives 7601.17514.
    return std::to_string(info->dwFileVersionMS >> 16) + "." +
           std::to_string(info->dwFileVersionMS & 0xffff) + "." +
           std::to_string(info->dwFileVersionLS >> 16) + "." +
           std::to_string(info->dwFileVersionLS & 0xffff);
}

TEST_F(ReportPlugins, ModulesInAddressOrderWithNameVersionAndFolder) {
    const std::string text = RunRoutine(crash::WriteModulesSection);
    const std::vector<std::string> lines = SplitLines(text);

    // Every module that Toolhelp32 sees, each once, in strictly increasing base order.
    std::set<std::uintptr_t> expectedBases;
    // Taken after the routine ran. The two lists can be compared only if no module is loaded or
    // unloaded in between, which is why the fixture prepares the system libraries beforehand.
    win::ScopedFileHandle snapshot(
        ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, ::GetCurrentProcessId()));
    ASSERT_TRUE(snapshot);
    MODULEENTRY32W entry{};
    // Module32FirstW fails unless the structure's size is filled in first.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Module32FirstW(snapshot.get(), &entry); more;
         more = ::Module32NextW(snapshot.get(), &entry)) {
        expectedBases.insert(reinterpret_cast<std::uintptr_t>(entry.modBaseAddr));
    }
    std::vector<std::uintptr_t> bases;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // Eight hex digits and two spaces must be there before the line is taken apart. A fatal
        // check stops here instead of parsing a fragment.
        ASSERT_GE(line.size(), 10u);
        bases.push_back(std::stoul(line.substr(0, 8), nullptr, 16));
        EXPECT_EQ(line.substr(8, 2), "  ");
    }
    // Sorted with no equal neighbours means strictly increasing. The set comparison below could
    // not show a repeated base, since a set drops duplicates.
    EXPECT_TRUE(std::is_sorted(bases.begin(), bases.end()) &&
                std::adjacent_find(bases.begin(), bases.end()) == bases.end())
        << text;
    EXPECT_EQ(std::set<std::uintptr_t>(bases.begin(), bases.end()), expectedBases) << text;

    struct Expected {
        const wchar_t* module; // null for the executable
        bool hasVersion;
    };
    for (const Expected& expected : {Expected{nullptr, false}, Expected{L"kernel32.dll", true},
                                     Expected{L"ntdll.dll", true}}) {
        HMODULE module = ::GetModuleHandleW(expected.module);
        const std::wstring path = ModuleFileName(module);
        SCOPED_TRACE(Utf8(path));
        // The base address finds the line because it is unique in the list, while a file name
        // might occur in more than one folder.
        const std::string prefix = Hex8(reinterpret_cast<std::uintptr_t>(module)) + "  ";
        const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.compare(0, prefix.size(), prefix) == 0;
        });
        ASSERT_NE(line, lines.end()) << text;
        const std::string name = Utf8(path.substr(path.find_last_of(L'\\') + 1));
        const std::string folder = Utf8(FolderOf(path));
        // The name must begin right after the prefix. Case is ignored because the two routes may
        // spell the same path differently.
        EXPECT_EQ(Lower(line->substr(prefix.size(), name.size())), Lower(name));
        // The folder ends the line.
        ASSERT_GE(line->size(), folder.size());
        EXPECT_EQ(Lower(line->substr(line->size() - folder.size())), Lower(folder));
        const std::optional<std::string> version = FileVersionText(path);
        // Guards the test's own premise: if a module expected to carry a version had none, the
        // search below would look for "-" and prove little.
        EXPECT_EQ(version.has_value(), expected.hasVersion);
        // The spaces on both sides make this a complete column, so "6.1" cannot match inside
        // "6.1.7601.17514".
        EXPECT_NE(line->find(std::string(" ") + version.value_or("-") + " "), std::string::npos)
            << *line;
    }
}

// A "processes" line read back by its labels: what stands before "session" is the ID and the
// name, then the counts, the priority class and the path.
struct ProcessLine {
    std::string id, name, session, gdi, user, priority, path;
};

// Finds the labels in order and cuts out what lies between them. From "1234 a.exe session 1 gdi 5
// user 3 normal C:\a.exe" it takes ID 1234, name a.exe, session 1, counts 5 and 3, priority normal
// and the path. A missing label or an unknown priority word gives nothing.
std::optional<ProcessLine> ParseProcessLine(const std::string& line) {
    ProcessLine parsed;
    const std::size_t idEnd = line.find(' ');
    const std::size_t session = line.find(" session ");
    // Each search starts at the label before it, so a label is accepted only in its place.
    // Searching from npos finds nothing, so one missing label makes the later ones npos too.
    const std::size_t gdi = line.find(" gdi ", session);
    const std::size_t user = line.find(" user ", gdi);
    if (idEnd == std::string::npos || session == std::string::npos || gdi == std::string::npos ||
        user == std::string::npos) {
        return std::nullopt;
    }
    // Removes the padding of the columns. Text made only of spaces becomes empty: the first erase
    // clears it, and the second then starts at npos + 1, which is 0.
    auto trimmed = [](std::string text) {
        text.erase(0, text.find_first_not_of(' '));
        text.erase(text.find_last_not_of(' ') + 1);
        return text;
    };
    parsed.id = line.substr(0, idEnd);
    parsed.name = trimmed(line.substr(idEnd, session - idEnd));
    // The labels are skipped by their length with both spaces: 9 for " session ", and below 5 for
    // " gdi " and 6 for " user ".
    parsed.session = trimmed(line.substr(session + 9, gdi - session - 9));
    parsed.gdi = trimmed(line.substr(gdi + 5, user - gdi - 5));
    std::string rest = line.substr(user + 6);
    const std::size_t userEnd = rest.find(' ');
    if (userEnd == std::string::npos) {
        return std::nullopt;
    }
    parsed.user = rest.substr(0, userEnd);
    rest = trimmed(rest.substr(userEnd));
    // The priority cannot be cut at the next space, since two of the names contain one, so the
    // known names are tried instead.
    for (std::string word :
         {"below normal", "above normal", "normal", "idle", "high", "realtime", "-"}) {
        // Compares from the start of the rest and includes the space after the word. "normal" is
        // therefore not found inside "below normal", and a line that ends after the priority,
        // without a path column, is rejected.
        if (rest.compare(0, word.size() + 1, word + " ") == 0) {
            parsed.priority = word;
            parsed.path = trimmed(rest.substr(word.size()));
            return parsed;
        }
    }
    return std::nullopt;
}

// Compares the ID as decimal text, so a padded or hexadecimal ID would not be found. Lines that
// cannot be parsed are passed over.
std::optional<ProcessLine> FindProcess(const std::string& text, DWORD id) {
    for (const std::string& line : SplitLines(text)) {
        const std::optional<ProcessLine> parsed = ParseProcessLine(line);
        if (parsed && parsed->id == std::to_string(id)) {
            return parsed;
        }
    }
    return std::nullopt;
}

TEST_F(ReportPlugins, ProcessesWithIdNameSessionPriorityAndPath) {
    const std::string text = RunRoutine(crash::WriteProcessesSection);
    for (const std::string& line : SplitLines(text)) {
        SCOPED_TRACE(line);
        // Every line of the section must parse, not just the test's own, so a process whose
        // details cannot be read still needs all the columns.
        EXPECT_TRUE(ParseProcessLine(line).has_value());
    }

    const std::optional<ProcessLine> self = FindProcess(text, ::GetCurrentProcessId());
    ASSERT_TRUE(self.has_value()) << text;
    const std::wstring path = ModuleFileName(nullptr);
    EXPECT_EQ(Lower(self->name), Lower(Utf8(path.substr(path.find_last_of(L'\\') + 1))));
    EXPECT_EQ(Lower(self->path), Lower(Utf8(path)));
    // Holds only while the test program itself runs in the normal priority class.
    EXPECT_EQ(self->priority, "normal");
    DWORD session = 0;
    ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
    EXPECT_EQ(self->session, std::to_string(session));
    // The counts vary from run to run, so only their form is checked: a decimal number, or "-" for
    // one that is not known.
    for (const std::string& count : {self->gdi, self->user}) {
        EXPECT_TRUE(count == "-" || count.find_first_not_of("0123456789") == std::string::npos)
            << count;
    }
}

TEST_F(ReportPlugins, ProcessesShowAChildsPriorityClass) {
    struct Case {
        DWORD creationClass;
        const char* priority;
    };
    for (const Case& c :
         {Case{BELOW_NORMAL_PRIORITY_CLASS, "below normal"}, Case{IDLE_PRIORITY_CLASS, "idle"}}) {
        SCOPED_TRACE(c.priority);
        // The test program itself, suspended before it runs anything.
        const std::wstring path = ModuleFileName(nullptr);
        // Kept in a modifiable string because CreateProcessW may write to the command line buffer
        // it is given.
        std::wstring commandLine = L"\"" + path + L"\" --gtest_list_tests";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child{};
        ASSERT_TRUE(::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                     CREATE_SUSPENDED | c.creationClass, nullptr, nullptr, &startup,
                                     &child));
        // Both handles from CreateProcessW belong to the caller. The open process handle also
        // keeps the child's ID from being given to another process before its line is looked up.
        win::ScopedKernelHandle process(child.hProcess), thread(child.hThread);
        // Wine 8 starts every child at "normal" whatever class CreateProcessW is given.
        ASSERT_TRUE(::SetPriorityClass(process.get(), c.creationClass));
        // The section has to be written while the child still exists. The child is ended before
        // the text is checked, so a failed assertion on the text leaves no suspended process
        // behind.
        const std::string text = RunRoutine(crash::WriteProcessesSection);
        ::TerminateProcess(process.get(), 0);
        ::WaitForSingleObject(process.get(), 10000);

        const std::optional<ProcessLine> line = FindProcess(text, child.dwProcessId);
        ASSERT_TRUE(line.has_value()) << text;
        EXPECT_EQ(line->priority, c.priority);
        EXPECT_EQ(Lower(line->path), Lower(Utf8(path)));
    }
}

// The test's own reading of a device's driver key: " (driver 1.2.3)" when the provider is not
// Microsoft and the key names a version or a date, else empty.
std::string DriverNote(HDEVINFO set, SP_DEVINFO_DATA& device) {
    // Failure is reported as INVALID_HANDLE_VALUE, not as null. A device without a driver key
    // simply has no note.
    HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) {
        return {};
    }
    auto read = [&](const wchar_t* name) {
        wchar_t value[256] = {};
        // The size offered is one character less than the zeroed array. Registry strings need not
        // be stored with a terminator, and the spare character makes sure that there is one.
        DWORD size = sizeof value - sizeof(wchar_t);
        DWORD type = 0;
        // A value that is missing, too long for the array or not a plain string reads as empty and
        // is then treated like one that was never set.
        if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) !=
                ERROR_SUCCESS ||
            type != REG_SZ) {
            return std::string();
        }
        return Utf8(value);
    };
    const std::string provider = read(L"ProviderName");
    const std::string version = read(L"DriverVersion");
    const std::string date = read(L"DriverDate");
    ::RegCloseKey(key);
    // The version wins when both are there; the date is used only when the version is empty.
    const std::string named = version.empty() ? date : version;
    if (named.empty() || Lower(provider) == "microsoft") {
        return {};
    }
    return " (driver " + named + ")";
}

TEST_F(ReportPlugins, HardwareGroupsEveryPresentDeviceUnderItsClass) {
    const std::string text = RunRoutine(crash::WriteHardwareSection);
    const std::vector<std::string> lines = SplitLines(text);
    ASSERT_FALSE(lines.empty());

    // The test's own count of the present devices by class, for the classes it can name.
    HDEVINFO set =
        ::SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    // Serves as both the index for the enumeration and the final count, as it goes up once for
    // every device delivered.
    std::size_t devices = 0;
    std::map<std::string, std::size_t> expectedByClass;
    // A multiset, because several devices can share one driver version and each of them must show
    // its own note.
    std::multiset<std::string> expectedNotes;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    while (::SetupDiEnumDeviceInfo(set, static_cast<DWORD>(devices), &device)) {
        ++devices;
        wchar_t name[256] = {};
        // A device whose class has no description still counts in devices but sets no expectation
        // for a heading, since the test cannot know what that heading should say.
        if (::SetupDiGetClassDescriptionW(&device.ClassGuid, name, 256, nullptr) && name[0]) {
            ++expectedByClass["+ " + Utf8(name)];
        }
        const std::string note = DriverNote(set, device);
        if (!note.empty()) {
            expectedNotes.insert(note);
        }
    }
    ::SetupDiDestroyDeviceInfoList(set);

    // With no devices the section must say so in this one line rather than stay empty, and there
    // are no groups to check.
    if (devices == 0) {
        EXPECT_EQ(text, ">> no devices were found");
        return;
    }
    std::size_t deviceLines = 0;
    std::map<std::string, std::size_t> byClass;
    std::string currentClass;
    std::multiset<std::string> notes;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        if (line.compare(0, 2, "+ ") == 0) {
            EXPECT_GT(line.size(), 2u);
            EXPECT_NE(line[2], ' ');
            // A new heading closes the group before it, which must have had at least one device.
            // The last group has no heading after it and is checked behind the loop.
            EXPECT_TRUE(currentClass.empty() || byClass[currentClass] > 0)
                << "a class without devices before";
            // Has to come before the assignment below, which creates the entry and would make
            // every class look as if it had been listed already.
            EXPECT_EQ(byClass.count(line), 0u) << "a class listed twice";
            currentClass = line;
            byClass[currentClass] = 0;
        } else {
            // A line that is no heading must be a device line; anything else ends the test.
            ASSERT_EQ(line.compare(0, 4, "  - "), 0);
            EXPECT_GT(line.size(), 4u);
            EXPECT_NE(line[4], ' ');
            EXPECT_FALSE(currentClass.empty()) << "a device before the first class";
            ++byClass[currentClass];
            ++deviceLines;
            // Searches from the right, so that the same words inside a device's own name are not
            // taken for the note, which ends the line.
            if (const std::size_t note = line.rfind(" (driver "); note != std::string::npos) {
                notes.insert(line.substr(note));
            }
        }
    }
    EXPECT_GT(byClass[currentClass], 0u);
    // The total also covers devices left out of expectedByClass, so one that is missing or listed
    // twice shows up even when its class could not be named.
    EXPECT_EQ(deviceLines, devices) << text;
    EXPECT_EQ(notes, expectedNotes) << text;
    for (const auto& [className, count] : expectedByClass) {
        // Indexing a class that the section never listed creates a count of 0, which differs from
        // the expected count and fails.
        EXPECT_EQ(byClass[className], count) << className << " in\n" << text;
    }
}

TEST(ModuleVersion, ReadFromTheImageAsTheSystemReadsItFromTheFile) {
    const struct {
        const wchar_t* name; // null for the test program, which carries no version
        bool known;          // whether the module is known to carry one
    } modules[] = {{nullptr, false},
                   {L"kernel32.dll", true},
                   {L"ntdll.dll", true},
                   {L"version.dll", false},
                   {L"setupapi.dll", false}};
    for (const auto& row : modules) {
        HMODULE module = ::GetModuleHandleW(row.name);
        ASSERT_NE(module, nullptr);
        const std::wstring path = ModuleFileName(module);
        SCOPED_TRACE(Utf8(path));
        const std::optional<core::FileVersion> fromImage = crash::LoadedModuleVersion(module);
        const std::optional<std::string> fromFile = FileVersionText(path);
        ASSERT_EQ(fromImage.has_value(), fromFile.has_value());
        if (row.known || row.name == nullptr) {
            EXPECT_EQ(fromImage.has_value(), row.known);
        }
        if (fromImage) {
            const auto part = [](std::uint32_t value, int shift) {
                return std::to_string((value >> shift) & 0xffff);
            };
            EXPECT_EQ(part(fromImage->mostSignificant, 16) + "." +
                          part(fromImage->mostSignificant, 0) + "." +
                          part(fromImage->leastSignificant, 16) + "." +
                          part(fromImage->leastSignificant, 0),
                      *fromFile);
        }
    }
}

TEST_F(ReportPlugins, TheStandardRegistrationsUseTheRealRoutines) {
    crash::RegisterStandardReportPlugins();
    const struct {
        std::u16string_view name;
        std::u16string_view description;
        crash::ReportPluginRoutine routine;
    } expected[] = {
        {u"modules", u"list of loaded modules", crash::WriteModulesSection},
        {u"processes", u"list of running processes", crash::WriteProcessesSection},
        {u"hardware", u"list of installed hardware", crash::WriteHardwareSection},
    };
    const auto plugins = crash::RegisteredReportPlugins();
    ASSERT_EQ(plugins.size(), std::size(expected));
    for (std::size_t i = 0; i < plugins.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plugins[i].name, expected[i].name);
        EXPECT_EQ(plugins[i].description, expected[i].description);
        EXPECT_EQ(plugins[i].routine, expected[i].routine);
        EXPECT_EQ(crash::FindReportPlugin(expected[i].name), &plugins[i]);
    }
}

} // namespace
