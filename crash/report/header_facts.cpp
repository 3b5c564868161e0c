#include "crash/report/header_facts.h"

#include "core/launch/command_line.h"
#include "core/launch/path.h"
#include "core/report/bug_report_format.h"
#include "core/report/settings.h"
#include "crash/plugins/system_libraries.h"
#include "crash/report/report_catalogue.h"
#include "crash/reporter_guard.h"
#include "win/loaded_modules.h"
#include "win/module_path.h"
#include "win/nt_internals.h"
#include "win/scoped_handle.h"
#include "win/system_library.h"
#include "win/wide.h"

#include <cpuid.h>

#include <lmcons.h>
#include <wtsapi32.h>

#include <array>
#include <string_view>
#include <vector>

namespace crash {
namespace {

std::string Utf8(std::u16string_view text) {
    // One UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair takes four for its two
    // units), so the text always fits: 10 units get 34 bytes. The string is cut to the written
    // size afterwards.
    std::string out(text.size() * 3 + 4, '\0');
    core::TextWriter writer(out);
    writer.AppendUtf16(text);
    out.resize(writer.Size());
    return out;
}

std::string Utf8(const wchar_t* text, std::size_t length) {
    return Utf8(win::Utf16View(text, length));
}

std::string OperatingSystemName() {
    // GetVersionExW would lie about the version.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto getVersion = WIN_FIND_NT_FUNCTION(ntdll, RtlGetVersion);
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (getVersion == nullptr || getVersion(&info) != 0) {
        return "Windows";
    }
    std::string name = "Windows";
    const DWORD major = info.dwMajorVersion, minor = info.dwMinorVersion;
    const bool server = info.wProductType != VER_NT_WORKSTATION;
    if (major == 10) {
        name += server ? " Server" : (info.dwBuildNumber >= 22000 ? " 11" : " 10");
    } else if (major == 6 && minor == 3) {
        name += server ? " Server 2012 R2" : " 8.1";
    } else if (major == 6 && minor == 2) {
        name += server ? " Server 2012" : " 8";
    } else if (major == 6 && minor == 1) {
        name += server ? " Server 2008 R2" : " 7";
    } else if (major == 6 && minor == 0) {
        name += server ? " Server 2008" : " Vista";
    }
    name += " (" + std::to_string(major) + "." + std::to_string(minor) + " build " +
            std::to_string(info.dwBuildNumber);
    if (info.szCSDVersion[0] != L'\0') {
        name += ", " + Utf8(info.szCSDVersion, wcslen(info.szCSDVersion));
    }
    name += ")";
    const auto wineVersion = WIN_FIND_NT_FUNCTION(ntdll, wine_get_version);
    if (wineVersion != nullptr) {
        name += " under Wine ";
        name += wineVersion();
    }
    return name;
}

std::string LanguageName() {
    const LCID locale = MAKELCID(::GetSystemDefaultUILanguage(), SORT_DEFAULT);
    wchar_t name[128] = {};
    const int length = ::GetLocaleInfoW(locale, LOCALE_SENGLANGUAGE, name, 128);
    // The returned length counts the terminating null: 8 means seven characters, 1 an empty name
    // and 0 a failure. The last two both give an empty string.
    return length > 1 ? Utf8(name, static_cast<std::size_t>(length - 1)) : std::string();
}

std::string ProcessorName() {
    unsigned int regs[12] = {};
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0x80000000 returns the highest extended leaf. The brand string takes the leaves
    // 0x80000002 to 0x80000004, so a processor that stops earlier has no name to read.
    if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000004u) {
        return "unknown processor";
    }
    // Each leaf returns 16 bytes of the name in eax, ebx, ecx and edx, in this order, so three
    // leaves fill the 12 registers' worth of `regs`, 48 bytes.
    for (unsigned int leaf = 0; leaf < 3; ++leaf) {
        __get_cpuid(0x80000002u + leaf, &regs[leaf * 4], &regs[leaf * 4 + 1], &regs[leaf * 4 + 2],
                    &regs[leaf * 4 + 3]);
    }
    std::string name(reinterpret_cast<const char*>(regs), sizeof(regs));
    // A name may use all 48 bytes and then carries no terminating null, so the string is built
    // from the full size first and cut at a null only if there is one.
    name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
    // Some processors pad the name with spaces in front. A name that is empty or all spaces counts
    // as unknown.
    const std::size_t first = name.find_first_not_of(' ');
    return first == std::string::npos ? "unknown processor" : name.substr(first);
}

// Whether the process's token holds the Administrators group, also for deny only: a member
// whose process is not elevated has it so, and CheckTokenMembership would say no for him.
bool UserIsAdministrator() {
    HANDLE opened = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &opened)) {
        return false;
    }
    const win::ScopedKernelHandle token(opened);
    // The first call has no buffer and is expected to fail; it is made for the size it leaves in
    // `size`, which stays 0 if even that could not be told.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenGroups, nullptr, 0, &size);
    // Elements of 64 bits keep the buffer aligned for TOKEN_GROUPS and the pointers in it. The
    // size is rounded up to whole elements: 100 bytes take 13 elements, or 104 bytes.
    std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (size == 0 || !::GetTokenInformation(token.get(), TokenGroups, buffer.data(), size, &size)) {
        return false;
    }
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    // The SIDs lie inside `buffer`, so it is kept until the check below is done. The attributes go
    // along with them because a deny-only group is told by its attributes.
    std::vector<core::TokenGroup> list;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        const SID_AND_ATTRIBUTES& group = groups->Groups[i];
        if (::IsValidSid(group.Sid)) {
            list.push_back({{static_cast<const std::uint8_t*>(group.Sid),
                             static_cast<std::size_t>(::GetLengthSid(group.Sid))},
                            group.Attributes});
        }
    }
    return core::HoldsAdministratorsGroup(list);
}

std::string UserName() {
    wchar_t name[UNLEN + 1] = {};
    DWORD length = UNLEN + 1;
    // On success GetUserNameW counts the terminating null in `length`, hence the one taken off.
    std::string text =
        ::GetUserNameW(name, &length) && length > 0 ? Utf8(name, length - 1) : std::string();
    if (UserIsAdministrator()) {
        text += " <admin>";
    }
    return text;
}

std::string RegisteredOwner() {
    HKEY opened = nullptr;
    // The 64-bit view is asked for because a 32-bit process would otherwise be redirected to its
    // own branch of SOFTWARE.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                        KEY_QUERY_VALUE | KEY_WOW64_64KEY, &opened) != ERROR_SUCCESS) {
        return {};
    }
    const win::ScopedRegistryKey key(opened);
    wchar_t owner[256] = {};
    // One character is held back (510 of 512 bytes), so the zeroed array still ends in a null when
    // the stored value has none. A longer value makes the query fail and the owner stays empty.
    DWORD size = sizeof(owner) - sizeof(wchar_t);
    DWORD type = 0;
    std::string text;
    if (::RegQueryValueExW(key.get(), L"RegisteredOwner", nullptr, &type,
                           reinterpret_cast<BYTE*>(owner), &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        // `size` now holds the bytes read, which may or may not include a terminating null;
        // wcsnlen stops at the null or at that count, whichever comes first.
        text = Utf8(owner, wcsnlen(owner, size / sizeof(wchar_t)));
    }
    return text;
}

// "1.2.3.4" from the executable's version information, or empty when it carries none.
std::string ExecutableVersion() {
    const std::optional<core::FileVersion> version =
        LoadedModuleVersion(::GetModuleHandleW(nullptr));
    if (!version) {
        return {};
    }
    std::array<char, 64> text{};
    core::TextWriter writer(text);
    core::AppendFileVersion(writer, *version);
    return std::string(writer.View());
}

std::string ExecDateTime(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    SYSTEMTIME utc{}, local{};
    // The last write time is converted with the daylight saving rule that held on its own date, so
    // a file written in winter shows the same hour when read in summer. Any step that fails gives
    // an empty string.
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        !::FileTimeToSystemTime(&data.ftLastWriteTime, &utc) ||
        !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
        return {};
    }
    std::array<char, 32> buffer{};
    core::TextWriter writer(buffer);
    core::AppendDateTimeToMinute(writer, {local.wYear, local.wMonth, local.wDay, local.wHour,
                                          local.wMinute, local.wSecond, local.wMilliseconds});
    return std::string(writer.View());
}

void AppendFreeOf(core::TextWriter& value, std::uint64_t free, std::uint64_t total) {
    core::AppendMegabytes(value, free);
    value.Append(" free of ");
    core::AppendMegabytes(value, total);
}

bool Holds(HeaderWhen when, const HeaderInput& input) {
    switch (when) {
    case HeaderWhen::Always:
    case HeaderWhen::NotEmpty:
        return true;
    case HeaderWhen::LoaderFree:
        return input.loaderFree;
    case HeaderWhen::MemoryMeasured:
        return input.memory.known;
    case HeaderWhen::OneProcessor:
        return !input.facts.severalProcessors;
    case HeaderWhen::SeveralProcessors:
        return input.facts.severalProcessors;
    }
    return false;
}

} // namespace

bool DateTimeValue(HeaderInput& input, core::TextWriter& value) {
    AppendFailureTime(value, input.failure.time);
    return true;
}

bool WtsClientNameValue(HeaderInput&, core::TextWriter& value) {
    if (::GetSystemMetrics(SM_REMOTESESSION) == 0) {
        return false;
    }
    // Loaded only now, as only a remote session needs it (the failing thread has given up
    // the loader lock); no KnownDLL, so only the system folder's copy is taken.
    HMODULE wts = win::LoadSystemLibrary(L"wtsapi32.dll");
    const auto query = WIN_FIND_FUNCTION(wts, WTSQuerySessionInformationW);
    const auto release = WIN_FIND_FUNCTION(wts, WTSFreeMemory);
    LPWSTR name = nullptr;
    DWORD bytes = 0;
    if (!query || !release ||
        !query(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSClientName, &name, &bytes)) {
        return false;
    }
    value.AppendUtf16(win::Utf16View(name, wcsnlen(name, bytes / sizeof(wchar_t))));
    release(name);
    return value.Size() > 0;
}

bool SystemUpTimeValue(HeaderInput&, core::TextWriter& value) {
    core::AppendDuration(value, ::GetTickCount64());
    return true;
}

bool ProgramUpTimeValue(HeaderInput& input, core::TextWriter& value) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        return false;
    }
    const std::uint64_t now = FileTimeValue(input.failure.time), start = FileTimeValue(created);
    core::AppendDuration(value, now > start ? (now - start) / 10000 : 0);
    return true;
}

bool PhysicalMemoryValue(HeaderInput&, core::TextWriter& value) {
    MEMORYSTATUSEX physical{};
    physical.dwLength = sizeof(physical);
    if (!::GlobalMemoryStatusEx(&physical)) {
        return false;
    }
    AppendFreeOf(value, physical.ullAvailPhys, physical.ullTotalPhys);
    return true;
}

bool FreeDiskSpaceValue(HeaderInput& input, core::TextWriter& value) {
    ULARGE_INTEGER available{}, total{}, free{};
    if (!::GetDiskFreeSpaceExW(input.facts.executableFolder.c_str(), &available, &total, &free)) {
        return false;
    }
    AppendFreeOf(value, available.QuadPart, total.QuadPart);
    return true;
}

bool DisplayModeValue(HeaderInput&, core::TextWriter& value) {
    value.AppendDecimal(static_cast<std::uint64_t>(::GetSystemMetrics(SM_CXSCREEN)));
    value.Append('x');
    value.AppendDecimal(static_cast<std::uint64_t>(::GetSystemMetrics(SM_CYSCREEN)));
    const win::ScopedWindowDC screen(nullptr);
    if (screen) {
        value.Append(", ");
        value.AppendDecimal(static_cast<std::uint64_t>(::GetDeviceCaps(screen.get(), BITSPIXEL)));
        value.Append(" bit");
    }
    return true;
}

bool AllocatedMemoryValue(HeaderInput& input, core::TextWriter& value) {
    core::AppendMegabytes(value, input.memory.allocated);
    return true;
}

bool LargestFreeBlockValue(HeaderInput& input, core::TextWriter& value) {
    core::AppendMegabytes(value, input.memory.largestFreeBlock);
    return true;
}

bool ExceptionNumberValue(HeaderInput& input, core::TextWriter& value) {
    value.AppendDecimal(input.exceptionNumber);
    return true;
}

bool ExceptionClassValue(HeaderInput& input, core::TextWriter& value) {
    const CapturedFailure& f = input.failure;
    std::array<char16_t, win::kModuleNameSize> failureModule{};
    core::TextWriter m(input.message);
    std::string_view className;
    if (f.code != 0) {
        className = core::StructuredExceptionClass(f.code);
        DWORD base = 0;
        win::ModuleOf(f.address, base, failureModule);
        core::StructuredException exception{f.code, f.address, failureModule.data()};
        exception.accessKind = static_cast<std::uint32_t>(f.accessKind);
        exception.accessAddress = static_cast<std::uint32_t>(f.accessAddress);
        exception.hasAccessDetails = f.hasAccessDetails;
        core::AppendStructuredExceptionMessage(m, exception);
    } else {
        className = f.className.data();
        if (input.located) {
            DWORD base = 0;
            win::ModuleOf(f.address, base, failureModule);
            core::AppendRunTimeFailureMessage(m, f.message.data(), f.address, failureModule.data());
        } else {
            m.Append(f.message.data());
        }
    }
    input.exceptionClass = className;
    input.messageSize = m.Size();
    value.Append(className);
    return true;
}

bool ExceptionMessageValue(HeaderInput& input, core::TextWriter& value) {
    const std::string_view message(input.message.data(), input.messageSize);
    if (message == input.exceptionClass || message.empty()) {
        return false;
    }
    value.Append(message);
    return true;
}

void WriteHeaderLines(core::TextWriter& out, HeaderInput& input, HeaderPart part) {
    std::array<char, 1280> buffer{};
    core::TextWriter value(buffer);
    bool inPart = part == HeaderPart::BeforeCrc;
    for (const HeaderLine& line : kHeaderLines) {
        if (line.value.source == HeaderSource::CallstackCrc) {
            if (inPart) {
                return;
            }
            inPart = true;
            continue;
        }
        if (!inPart || !Holds(line.when, input)) {
            continue;
        }
        std::string_view text;
        if (line.value.source == HeaderSource::Fact) {
            text = input.facts.*line.value.fact;
        } else if (line.value.source == HeaderSource::Text) {
            text = line.value.text;
        } else {
            value.Clear();
            bool wanted = false;
            std::uint32_t code = 0;
            auto compute = [&] { wanted = line.value.compute(input, value); };
            if (RunGuarded(compute, code)) {
                if (!wanted) {
                    continue;
                }
                text = value.View();
            } else if (!line.value.text.empty()) {
                text = line.value.text;
            } else {
                continue;
            }
        }
        if (line.when != HeaderWhen::NotEmpty || !text.empty()) {
            core::AppendHeaderLine(out, line.label, text);
        }
    }
}

void ReadHeaderFacts(HeaderFacts& facts) {
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD computerLength = MAX_COMPUTERNAME_LENGTH + 1;
    if (::GetComputerNameW(computer, &computerLength)) {
        facts.computerName = Utf8(computer, computerLength);
    }
    facts.userName = UserName();
    facts.registeredOwner = RegisteredOwner();
    facts.operatingSystem = OperatingSystemName();
    facts.systemLanguage = LanguageName();
    SYSTEM_INFO system{};
    ::GetNativeSystemInfo(&system);
    facts.processor = ProcessorName();
    facts.severalProcessors = system.dwNumberOfProcessors > 1;
    if (facts.severalProcessors) {
        facts.processor = std::to_string(system.dwNumberOfProcessors) + "x " + facts.processor;
    }
    facts.processId = std::to_string(::GetCurrentProcessId());
    const wchar_t* commandLine = ::GetCommandLineW();
    const std::u16string_view line = win::Utf16View(commandLine);
    if (core::ArgumentCount(line) > 0) {
        facts.commandLine = Utf8(line);
    }
    const std::u16string modulePath = win::ModulePath();
    std::wstring path(win::WideView(modulePath));
    facts.executableName = std::u16string(core::FileNameOf(modulePath));
    facts.executable = Utf8(facts.executableName);
    facts.executableFolder = path.substr(0, path.size() - facts.executableName.size());
    facts.execDateTime = ExecDateTime(path);
    facts.version = ExecutableVersion();
    facts.executablePath = std::move(path);
}

void MeasureMemory(MemoryState& memory) {
    std::uint32_t code = 0;
    auto measure = [&] {
        // One pass over the address space: committed private memory, and the largest gap.
        MEMORY_BASIC_INFORMATION region{};
        // Windows keeps the lowest 64 KB inaccessible to catch null pointers, so the walk starts
        // above them and they do not count as a free block.
        DWORD address = 0x10000;
        // The upper bound covers a 32-bit process with nearly 4 GB of address space. Where the
        // space ends earlier, VirtualQuery fails there and ends the loop.
        while (address < 0xFFFF0000u &&
               ::VirtualQuery(reinterpret_cast<void*>(address), &region, sizeof(region)) ==
                   sizeof(region) &&
               region.RegionSize > 0) {
            // Mapped files and loaded modules are not private and do not count, nor does memory
            // that is only reserved. The sum is added to what `memory` already holds, so the
            // caller passes a fresh one.
            if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
                memory.allocated += region.RegionSize;
            } else if (region.State == MEM_FREE && region.RegionSize > memory.largestFreeBlock) {
                memory.largestFreeBlock = region.RegionSize;
            }
            const DWORD next =
                reinterpret_cast<DWORD>(region.BaseAddress) + static_cast<DWORD>(region.RegionSize);
            // The sum is 32 bits wide and can wrap at the top: 0xFFFE0000 plus 0x20000 gives 0.
            // Without this check the walk would start over from the bottom and not end.
            if (next <= address) {
                break;
            }
            address = next;
        }
        // Set only after the whole walk, so a failure inside it leaves the figures marked as
        // unknown.
        memory.known = true;
    };
    RunGuarded(measure, code);
}

std::uint64_t FileTimeValue(const FILETIME& time) {
    // The halves are joined by hand because FILETIME is only aligned to 4 bytes and should not be
    // read as a 64-bit integer. High 1 and low 5 give 4294967301.
    return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

void AppendFailureTime(core::TextWriter& out, const FILETIME& time) {
    FILETIME local{};
    SYSTEMTIME parts{};
    // This conversion uses the time zone offset in force now, which fits a failure that has only
    // just happened. If it fails, nothing is appended.
    if (::FileTimeToLocalFileTime(&time, &local) && ::FileTimeToSystemTime(&local, &parts)) {
        core::AppendDateTime(out, {parts.wYear, parts.wMonth, parts.wDay, parts.wHour,
                                   parts.wMinute, parts.wSecond, parts.wMilliseconds});
    }
}

} // namespace crash
