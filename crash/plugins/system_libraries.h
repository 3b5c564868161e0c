// The functions of system DLLs that the report plug-ins call. setupapi.dll is not loaded by the
// program otherwise, so it is loaded at run time, from the system folder only, at the first call
// of a plug-in after a failure: a run without one never pays for it (milliseconds under Wine),
// and the failing thread has given up the loader lock by then.
#pragma once

#include "core/report/plugin_section.h"
#include "win/windows_api.h"

#include <setupapi.h>

#include <optional>

namespace crash {

// Loads the DLLs (from the system folder only) and looks up their functions. The accessors
// below do it at their first call.
void PrepareSystemLibraries();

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

// The file version in the version resource of the loaded `module`, read from its image in
// memory: no file is opened and nothing is allocated (version.dll would map the whole file,
// milliseconds under Wine). Nothing when the module carries none.
std::optional<core::FileVersion> LoadedModuleVersion(HMODULE module);

// The functions as PrepareSystemLibraries found them (it runs first when it has not yet).
const SetupFunctions& SetupLibrary();

} // namespace crash
