// Acting as the user on another process's windows: keys, clicks, the clipboard, and waiting
// for what the user would wait for.
#pragma once

#include "win/windows_api.h"

#include <initializer_list>
#include <optional>
#include <string>

namespace test_support {

// Polls `condition` every 20 ms until it holds (true) or `timeoutMs` has passed (false).
template <typename Condition> bool WaitUntil(Condition condition, DWORD timeoutMs) {
    const ULONGLONG end = ::GetTickCount64() + timeoutMs;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (::GetTickCount64() >= end) {
            return false;
        }
        ::Sleep(20);
    }
}

// The middle of the window on the screen.
POINT CenterOf(HWND window);

// The control that has the keyboard focus in the window's thread.
HWND FocusIn(HWND window);

// Presses the keys in order and releases them in reverse, as one input (e.g. {VK_MENU, VK_F4}).
void SendKeys(std::initializer_list<WORD> keys);

// A left click at the screen point.
void ClickAt(POINT point);

// The middle of the window's close box, found by asking the window where it is.
std::optional<POINT> CloseBoxOf(HWND window);

// The clipboard's text, or nothing when it holds none.
std::optional<std::wstring> ClipboardText();
void ClearClipboard();

} // namespace test_support
