#include "crash/ui/please_wait_window.h"

#include "crash/ui/dialog_support.h"
#include "win/wide.h"
#include "win/windows_api.h"

#include <algorithm>

// Memory on the failure path: as for the exception box (see exception_box.cpp), only what
// user32 and gdi32 need for one window, one static control and one font.

namespace crash {
namespace {

constexpr wchar_t kPleaseWaitClass[] = L"InsurPleaseWait";
constexpr DWORD kCheckMs = 50;

// Layout at 96 DPI, in pixels.
constexpr int kMargin = 24;
constexpr int kMinClientWidth = 280;

LRESULT CALLBACK PleaseWaitProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) {
        return 0; // only the report's completion ends the wait
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

// The window, sized to its text and centred; null when it cannot be made.
HWND CreatePleaseWaitWindow(const PleaseWaitTexts& texts, HFONT font, UINT dpi) {
    if (!dialog::RegisterWindowClass(kPleaseWaitClass, PleaseWaitProcedure, nullptr)) {
        return nullptr;
    }
    const SIZE text = dialog::MeasureText(font, win::Wide(texts.text), 0);
    const int margin = dialog::Scale(kMargin, dpi);
    const int clientWidth =
        std::max(static_cast<int>(text.cx) + 2 * margin, dialog::Scale(kMinClientWidth, dpi));
    const int clientHeight = static_cast<int>(text.cy) + 2 * margin;

    // A caption without a system menu: no close box, since the user cannot end the wait.
    const DWORD style = WS_POPUP | WS_CAPTION;
    const DWORD extendedStyle = WS_EX_TOPMOST | WS_EX_DLGMODALFRAME;
    RECT outer = {0, 0, clientWidth, clientHeight};
    ::AdjustWindowRectEx(&outer, style, FALSE, extendedStyle);
    const RECT frame =
        dialog::CenteredOnWorkArea(outer.right - outer.left, outer.bottom - outer.top);

    const HINSTANCE module = ::GetModuleHandleW(nullptr);
    HWND window = ::CreateWindowExW(extendedStyle, kPleaseWaitClass, win::Wide(texts.title), style,
                                    frame.left, frame.top, frame.right - frame.left,
                                    frame.bottom - frame.top, nullptr, nullptr, module, nullptr);
    if (window == nullptr) {
        return nullptr;
    }
    HWND label = ::CreateWindowExW(0, L"STATIC", win::Wide(texts.text),
                                   WS_CHILD | WS_VISIBLE | SS_CENTER | SS_NOPREFIX, 0, margin,
                                   clientWidth, text.cy, window, nullptr, module, nullptr);
    if (label != nullptr) {
        ::SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
    }
    dialog::ShowInFront(window);
    return window;
}

} // namespace

bool WaitUntilComplete(const PleaseWaitTexts& texts, ReportSource& source, std::uint32_t limitMs) {
    if (source.IsComplete()) {
        return false;
    }
    const UINT dpi = dialog::ScreenDpi();
    const dialog::ScopedGdiObject font(dialog::CreateMessageFont(dpi));
    HWND window = CreatePleaseWaitWindow(texts, font.font(), dpi);

    bool quit = false;
    WPARAM quitCode = 0;
    const ULONGLONG deadline = ::GetTickCount64() + limitMs;
    while (!source.IsComplete() && ::GetTickCount64() < deadline) {
        // Wakes for any message as well, so the window answers at once and is checked on.
        ::MsgWaitForMultipleObjectsEx(0, nullptr, kCheckMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG msg = {};
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = true; // handed on once the wait is over
                quitCode = msg.wParam;
                continue;
            }
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    if (window != nullptr) {
        ::DestroyWindow(window);
    }
    if (quit) {
        ::PostQuitMessage(static_cast<int>(quitCode));
    }
    return true;
}

} // namespace crash
