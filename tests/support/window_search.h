// Finding and reading another process's windows, for the tests that act as the user.
#pragma once

#include "win/windows_api.h"

#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The window's text (its title, or a control's content) and its class name.
std::wstring TextOf(HWND window);
std::wstring ClassOf(HWND window);

// A visible top-level window of the process, with the given title and window class when they
// are given, or null.
HWND FindWindowOf(DWORD processId, const std::optional<std::wstring>& title = std::nullopt,
                  const std::optional<std::wstring>& windowClass = std::nullopt);

// A visible dialog (a message box's window class) of the process, or null.
HWND FindDialogOf(DWORD processId);

// The window classes of the process's top-level windows, hidden ones too, in the system's order.
std::vector<std::wstring> TopLevelClassesOf(DWORD processId);

// The window's descendants, in the system's order.
std::vector<HWND> ChildrenOf(HWND parent);

} // namespace test_support
