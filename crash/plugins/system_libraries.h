// The functions of system DLLs that the report plug-ins call. version.dll is no KnownDLL and
// setupapi.dll is not loaded by the program otherwise, so both are loaded at run time, from the
// system folder only, at the first call of a plug-in after a failure: a run without one never
// pays for them (setupapi takes milliseconds under Wine), and the failing thread has given up
// the loader lock by then.
#pragma once

#include "core/report/plugin_section.h"
#include "win/windows_api.h"

#include <setupapi.h>

#include <optional>

namespace crash {

// Loads the DLLs (from the system folder only) and looks up their functions. The accessors
// below do it at their first call.
void PrepareSystemLibraries();

// version.dll's functions for the "modules" section, typed by their declarations; any of them
// may be null.
struct VersionFunctions {
    decltype(&::GetFileVersionInfoSizeExW) getSizeEx;
    decltype(&::GetFileVersionInfoExW) getInfoEx;
    decltype(&::GetFileVersionInfoSizeW) getSize;
    decltype(&::GetFileVersionInfoW) getInfo;
    decltype(&::VerQueryValueW) queryValue;
};

// setupapi.dll's functions for the "hardware" section; any of them may be null.
struct SetupFunctions {
    decltype(&::SetupDiGetClassDevsW) getClassDevs;
    decltype(&::SetupDiEnumDeviceInfo) enumDeviceInfo;
    decltype(&::SetupDiGetDeviceRegistryPropertyW) getDeviceRegistryProperty;
    decltype(&::SetupDiGetDeviceInstanceIdW) getDeviceInstanceId;
    decltype(&::SetupDiGetClassDescriptionW) getClassDescription;
    decltype(&::SetupDiClassNameFromGuidW) classNameFromGuid;
    decltype(&::SetupDiOpenDevRegKey) openDevRegKey;
    decltype(&::SetupDiDestroyDeviceInfoList) destroyDeviceInfoList;
};

// The file version in the version resource of the file at `path`, or nothing when the file
// carries none (or one larger than 16 KiB, which no module of the system has). Allocates
// nothing: the resource is read into a buffer on the stack.
std::optional<core::FileVersion> FileVersionOf(const wchar_t* path);

// The file version in the version resource of the loaded `module`, read from its image in
// memory: no file is opened and nothing is allocated (version.dll maps the whole file to read
// it, milliseconds under Wine). Nothing when the module carries none.
std::optional<core::FileVersion> LoadedModuleVersion(HMODULE module);

// The functions as PrepareSystemLibraries found them (it runs first when it has not yet).
const VersionFunctions& VersionLibrary();
const SetupFunctions& SetupLibrary();

} // namespace crash
