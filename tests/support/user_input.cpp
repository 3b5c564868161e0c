/*
 * Produces real keyboard and mouse input through SendInput and reads focus, window geometry and
 * the clipboard. Input goes to whatever is in front or under the pointer, so the target window
 * must be in place before SendKeys or ClickAt. CenterOf and CloseBoxOf supply screen points that
 * suit ClickAt.
 */
#include "tests/support/user_input.h"

#include <gtest/gtest.h>

#include <vector>

namespace test_support {

POINT CenterOf(HWND window) {
    RECT rect = {};
    ::GetWindowRect(window, &rect);
    return POINT{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

HWND FocusIn(HWND window) {
    // Starts zeroed, so the result is null when the thread's state cannot be read.
    GUITHREADINFO info = {};
    info.cbSize = sizeof(info);
    ::GetGUIThreadInfo(::GetWindowThreadProcessId(window, nullptr), &info);
    return info.hwndFocus;
}

void SendKeys(std::initializer_list<WORD> keys) {
    std::vector<INPUT> inputs;
    for (WORD key : keys) {
        INPUT input = {};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = key;
        inputs.push_back(input);
    }
    // For {VK_MENU, VK_F4} this gives Alt down, F4 down, F4 up, Alt up. One SendInput call for
    // them all keeps other input from slipping in between.
    for (auto key = keys.end(); key != keys.begin();) {
        INPUT input = {};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = *--key;
        input.ki.dwFlags = KEYEVENTF_KEYUP;
        inputs.push_back(input);
    }
    ASSERT_EQ(::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)),
              inputs.size());
}

void ClickAt(POINT point) {
    ::SetCursorPos(point.x, point.y);
    INPUT inputs[3] = {};
    inputs[0].type = INPUT_MOUSE;
    // Absolute moves use a 0 to 65535 scale over the primary screen: at 1920 pixels wide, x = 0
    // maps to 0 and x = 1919 to 65535.
    inputs[0].mi.dx = ::MulDiv(point.x, 65535, ::GetSystemMetrics(SM_CXSCREEN) - 1);
    inputs[0].mi.dy = ::MulDiv(point.y, 65535, ::GetSystemMetrics(SM_CYSCREEN) - 1);
    inputs[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    inputs[1].type = INPUT_MOUSE;
    inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    inputs[2].type = INPUT_MOUSE;
    inputs[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    ASSERT_EQ(::SendInput(3, inputs, sizeof(INPUT)), 3u);
}

std::optional<POINT> CloseBoxOf(HWND window) {
    RECT frame = {};
    ::GetWindowRect(window, &frame);
    const auto hitsClose = [window](LONG x, LONG y) {
        // Stays HTNOWHERE if the window does not answer, so a hung window counts as a miss.
        DWORD_PTR hit = HTNOWHERE;
        ::SendMessageTimeoutW(window, WM_NCHITTEST, 0, MAKELPARAM(x, y), SMTO_ABORTIFHUNG, 5000,
                              &hit);
        return hit == HTCLOSE;
    };
    // Scans rows downwards and each from the right, so the first hit is the box's top right
    // corner. Extending left and down from it is then enough to find the middle.
    for (LONG y = frame.top; y < frame.top + 60; ++y) {
        for (LONG x = frame.right - 1; x > frame.right - 120; --x) {
            if (hitsClose(x, y)) {
                LONG left = x;
                while (hitsClose(left - 1, y)) {
                    --left;
                }
                LONG bottom = y;
                while (hitsClose(x, bottom + 1)) {
                    ++bottom;
                }
                return POINT{(left + x) / 2, (y + bottom) / 2};
            }
        }
    }
    return std::nullopt;
}

std::optional<std::wstring> ClipboardText() {
    // Only one window can have the clipboard open at a time, so opening is retried for up to two
    // seconds.
    if (!WaitUntil([] { return ::OpenClipboard(nullptr) != FALSE; }, 2000)) {
        return std::nullopt;
    }
    std::optional<std::wstring> text;
    if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* units = static_cast<const wchar_t*>(::GlobalLock(data))) {
            // Copies up to the terminating zero while the memory is still locked.
            text = units;
            ::GlobalUnlock(data);
        }
    }
    ::CloseClipboard();
    return text;
}

void ClearClipboard() {
    ASSERT_TRUE(WaitUntil([] { return ::OpenClipboard(nullptr) != FALSE; }, 2000));
    ::EmptyClipboard();
    ::CloseClipboard();
}

} // namespace test_support
