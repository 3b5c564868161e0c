// The functions of system DLLs that the report plug-ins call. version.dll is no KnownDLL and
// setupapi.dll is not loaded by the program otherwise, so both are loaded at run time, from the
// system folder only, once at start-up (PrepareStandardPlugins): after a failure, loading a DLL
// could wait forever for a loader lock held by the failing thread.
#pragma once

#include "win/windows_api.h"

#include <setupapi.h>

namespace crash {

// Loads the DLL `name` (for example L"version.dll") from the system folder and nowhere else,
// so that a file of that name beside the executable is never taken. Returns null on failure.
HMODULE LoadSystemLibrary(const wchar_t* name);

// version.dll's functions for the "modules" section; any of them may be null.
struct VersionFunctions {
    DWORD(WINAPI* getSizeEx)(DWORD, LPCWSTR, LPDWORD);
    BOOL(WINAPI* getInfoEx)(DWORD, LPCWSTR, DWORD, DWORD, LPVOID);
    DWORD(WINAPI* getSize)(LPCWSTR, LPDWORD);
    BOOL(WINAPI* getInfo)(LPCWSTR, DWORD, DWORD, LPVOID);
    BOOL(WINAPI* queryValue)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
};

// setupapi.dll's functions for the "hardware" section; any of them may be null.
struct SetupFunctions {
    using GetDeviceRegistryProperty = BOOL(WINAPI*)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD,
                                                    PBYTE, DWORD, PDWORD);
    HDEVINFO(WINAPI* getClassDevs)(const GUID*, PCWSTR, HWND, DWORD);
    BOOL(WINAPI* enumDeviceInfo)(HDEVINFO, DWORD, PSP_DEVINFO_DATA);
    GetDeviceRegistryProperty getDeviceRegistryProperty;
    BOOL(WINAPI* getDeviceInstanceId)(HDEVINFO, PSP_DEVINFO_DATA, PWSTR, DWORD, PDWORD);
    BOOL(WINAPI* getClassDescription)(const GUID*, PWSTR, DWORD, PDWORD);
    BOOL(WINAPI* classNameFromGuid)(const GUID*, PWSTR, DWORD, PDWORD);
    HKEY(WINAPI* openDevRegKey)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, DWORD, DWORD, REGSAM);
    BOOL(WINAPI* destroyDeviceInfoList)(HDEVINFO);
};

// The functions as PrepareStandardPlugins found them (it runs first when it has not yet).
const VersionFunctions& VersionLibrary();
const SetupFunctions& SetupLibrary();

} // namespace crash
