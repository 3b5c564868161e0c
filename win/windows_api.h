// The only header that includes <windows.h>; every Win32 module includes this one instead.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Windows 7 is the oldest system the program supports; mingw-w64's default may differ.
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0601

#include <windows.h>

#include <shellapi.h>
