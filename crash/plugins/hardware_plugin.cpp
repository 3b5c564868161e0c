#include "crash/plugins/hardware_plugin.h"

#include "core/report/plugin_section.h"
#include "crash/plugins/system_libraries.h"
#include "win/scoped_handle.h"
#include "win/wide.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

/*
 * Memory after a failure. The section is written straight into the span the composer gives,
 * line by line through core::SectionWriter; the table of device classes and the texts read for
 * one device live in fixed buffers on this thread's stack, and nothing here uses the heap of
 * the C++ run-time. SetupAPI allocates inside itself: the device list it builds is on the
 * process heap, and it reads the device and class keys of the registry. setupapi.dll itself is
 * loaded at the first call (SetupLibrary), from the system folder only.
 */

namespace crash {
namespace {

constexpr std::size_t kMaxClasses = 128;
constexpr DWORD kMaxDevices = 8192; // a bound on the enumeration, far above any real machine
constexpr std::size_t kNameSize = 128;
constexpr std::size_t kTextSize = 256;

struct DeviceClass {
    GUID guid;
    wchar_t name[kNameSize];
    std::size_t nameLength;
};

bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// "{4d36e968-e325-11ce-bfc1-08002be10318}", the form the registry writes class GUIDs in.
std::size_t FormatGuid(const GUID& guid, wchar_t* out) {
    constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::size_t n = 0;
    auto hex = [&](std::uint32_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            out[n++] = kDigits[(value >> (4 * i)) & 0xf];
        }
    };
    out[n++] = L'{';
    hex(guid.Data1, 8);
    out[n++] = L'-';
    hex(guid.Data2, 4);
    out[n++] = L'-';
    hex(guid.Data3, 4);
    out[n++] = L'-';
    for (int i = 0; i < 8; ++i) {
        if (i == 2) {
            out[n++] = L'-';
        }
        hex(guid.Data4[i], 2);
    }
    out[n++] = L'}';
    out[n] = L'\0';
    return n;
}

// The class's description, else its name, else "other devices" for devices without a class
// (the system shows them so), else its GUID.
void NameClass(const SetupFunctions& setup, DeviceClass& deviceClass) {
    const DWORD size = kNameSize - 1;
    deviceClass.name[0] = L'\0';
    if ((setup.getClassDescription != nullptr &&
         setup.getClassDescription(&deviceClass.guid, deviceClass.name, size, nullptr) &&
         deviceClass.name[0] != L'\0') ||
        (setup.classNameFromGuid != nullptr &&
         setup.classNameFromGuid(&deviceClass.guid, deviceClass.name, size, nullptr) &&
         deviceClass.name[0] != L'\0')) {
        deviceClass.name[kNameSize - 1] = L'\0';
        deviceClass.nameLength = std::wcslen(deviceClass.name);
        return;
    }
    if (SameGuid(deviceClass.guid, GUID{})) {
        constexpr wchar_t kOther[] = L"other devices";
        std::wmemcpy(deviceClass.name, kOther, std::size(kOther));
        deviceClass.nameLength = std::size(kOther) - 1;
        return;
    }
    deviceClass.nameLength = FormatGuid(deviceClass.guid, deviceClass.name);
}

// A text property of the device, or empty.
std::u16string_view DeviceText(const SetupFunctions& setup, HDEVINFO set, SP_DEVINFO_DATA& device,
                               DWORD property, wchar_t (&buffer)[kTextSize]) {
    DWORD type = 0;
    if (!setup.getDeviceRegistryProperty(set, &device, property, &type,
                                         reinterpret_cast<BYTE*>(buffer),
                                         (kTextSize - 1) * sizeof(wchar_t), nullptr) ||
        type != REG_SZ) {
        return {};
    }
    buffer[kTextSize - 1] = L'\0';
    return win::Utf16View(buffer, std::wcslen(buffer));
}

// A text value of a registry key, or empty.
std::u16string_view RegistryText(HKEY key, const wchar_t* name, wchar_t (&buffer)[kTextSize]) {
    DWORD type = 0;
    DWORD size = (kTextSize - 1) * sizeof(wchar_t);
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return {};
    }
    buffer[std::min<std::size_t>(size / sizeof(wchar_t), kTextSize - 1)] = L'\0';
    return win::Utf16View(buffer, std::wcslen(buffer));
}

void AppendDevice(core::SectionWriter& section, const SetupFunctions& setup, HDEVINFO set,
                  SP_DEVINFO_DATA& device) {
    wchar_t description[kTextSize];
    std::u16string_view text = DeviceText(setup, set, device, SPDRP_FRIENDLYNAME, description);
    if (text.empty()) {
        text = DeviceText(setup, set, device, SPDRP_DEVICEDESC, description);
    }
    if (text.empty() && setup.getDeviceInstanceId != nullptr &&
        setup.getDeviceInstanceId(set, &device, description, kTextSize - 1, nullptr)) {
        description[kTextSize - 1] = L'\0';
        text = win::Utf16View(description, std::wcslen(description));
    }
    if (text.empty()) {
        text = u"unnamed device";
    }

    wchar_t provider[kTextSize], version[kTextSize], date[kTextSize];
    core::DriverFacts driver;
    HKEY opened =
        setup.openDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_QUERY_VALUE);
    // The function reports a failure with INVALID_HANDLE_VALUE, not null.
    const win::ScopedRegistryKey key(opened == INVALID_HANDLE_VALUE ? nullptr : opened);
    if (key) {
        driver.provider = RegistryText(key.get(), L"ProviderName", provider);
        driver.version = RegistryText(key.get(), L"DriverVersion", version);
        driver.date = RegistryText(key.get(), L"DriverDate", date);
    }
    core::AppendDeviceLine(section.BeginLine(), text, driver);
    section.EndLine();
}

void AppendMessage(core::SectionWriter& section, std::string_view text, DWORD error) {
    core::TextWriter& line = section.BeginLine();
    line.Append(text);
    if (error != 0) {
        line.Append(" (error ");
        line.AppendDecimal(error);
        line.Append(')');
    }
    section.EndLine();
}

void WriteDevices(core::SectionWriter& section, const SetupFunctions& setup, HDEVINFO set) {
    DeviceClass classes[kMaxClasses];
    std::size_t classCount = 0;
    std::size_t devicesLeftOut = 0;
    DWORD deviceCount = 0;
    SP_DEVINFO_DATA device{};
    for (; deviceCount < kMaxDevices; ++deviceCount) {
        device.cbSize = sizeof device;
        if (!setup.enumDeviceInfo(set, deviceCount, &device)) {
            break;
        }
        const auto known = std::find_if(classes, classes + classCount, [&](const DeviceClass& c) {
            return SameGuid(c.guid, device.ClassGuid);
        });
        if (known != classes + classCount) {
            continue;
        }
        if (classCount == kMaxClasses) {
            ++devicesLeftOut;
            continue;
        }
        classes[classCount].guid = device.ClassGuid;
        NameClass(setup, classes[classCount]);
        ++classCount;
    }
    if (deviceCount == 0) {
        AppendMessage(section, ">> no devices were found", 0);
        return;
    }
    std::sort(classes, classes + classCount, [](const DeviceClass& a, const DeviceClass& b) {
        return ::CompareStringOrdinal(a.name, static_cast<int>(a.nameLength), b.name,
                                      static_cast<int>(b.nameLength), TRUE) == CSTR_LESS_THAN;
    });
    for (std::size_t c = 0; c < classCount && !section.Full(); ++c) {
        core::AppendDeviceClassLine(section.BeginLine(),
                                    win::Utf16View(classes[c].name, classes[c].nameLength));
        section.EndLine();
        for (DWORD i = 0; i < deviceCount && !section.Full(); ++i) {
            device.cbSize = sizeof device;
            if (setup.enumDeviceInfo(set, i, &device) &&
                SameGuid(device.ClassGuid, classes[c].guid)) {
                AppendDevice(section, setup, set, device);
            }
        }
    }
    if (devicesLeftOut > 0) {
        core::TextWriter& line = section.BeginLine();
        line.Append(">> ");
        line.AppendDecimal(devicesLeftOut);
        line.Append(" devices of further classes are not listed");
        section.EndLine();
    }
}

// The device list of the last call. Destroying it closes a registry key of every device, which
// under Wine takes some 8 ms of the report's time, so it is destroyed at the next call instead:
// after a failure the process ends first.
HDEVINFO gLastSet = INVALID_HANDLE_VALUE;

} // namespace

std::size_t WriteHardwareSection(std::span<char> out) noexcept {
    core::SectionWriter section(out);
    const SetupFunctions& setup = SetupLibrary();
    if (setup.getClassDevs == nullptr || setup.enumDeviceInfo == nullptr ||
        setup.getDeviceRegistryProperty == nullptr || setup.openDevRegKey == nullptr ||
        setup.destroyDeviceInfoList == nullptr) {
        AppendMessage(section, ">> the device list could not be read: setupapi.dll is missing", 0);
        return section.Size();
    }
    const HDEVINFO last = ::InterlockedExchangePointer(&gLastSet, INVALID_HANDLE_VALUE);
    if (last != INVALID_HANDLE_VALUE) {
        setup.destroyDeviceInfoList(last);
    }
    HDEVINFO set = setup.getClassDevs(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        AppendMessage(section, ">> the device list could not be read", ::GetLastError());
        return section.Size();
    }
    WriteDevices(section, setup, set);
    if (HDEVINFO earlier = ::InterlockedExchangePointer(&gLastSet, set);
        earlier != INVALID_HANDLE_VALUE) {
        setup.destroyDeviceInfoList(earlier); // from a call beside this one
    }
    return section.Size();
}

} // namespace crash
