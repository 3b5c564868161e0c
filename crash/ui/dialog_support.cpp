#include "crash/ui/dialog_support.h"

#include <algorithm>

namespace crash::dialog {

ScopedMeasuringDc::ScopedMeasuringDc(HFONT font) : dc_(nullptr) {
    if (dc_ && font != nullptr) {
        previous_ = ::SelectObject(dc_.get(), font);
    }
}

ScopedMeasuringDc::~ScopedMeasuringDc() {
    if (dc_ && previous_ != nullptr) {
        ::SelectObject(dc_.get(), previous_);
    }
}

UINT ScreenDpi() {
    const ScopedMeasuringDc dc(nullptr);
    const int dpi = dc.get() != nullptr ? ::GetDeviceCaps(dc.get(), LOGPIXELSY) : 0;
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

int Scale(int value, UINT dpi) {
    return ::MulDiv(value, static_cast<int>(dpi), 96);
}

HFONT CreateMessageFont(UINT dpi) {
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof(metrics);
    if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
        // The system gives the font for its own DPI; the window may be on a screen with another.
        metrics.lfMessageFont.lfHeight = ::MulDiv(
            metrics.lfMessageFont.lfHeight, static_cast<int>(dpi), static_cast<int>(ScreenDpi()));
        if (HFONT font = ::CreateFontIndirectW(&metrics.lfMessageFont)) {
            return font;
        }
    }
    // A stock object: deleting it later does nothing, so the owner need not tell it apart.
    return static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
}

SIZE MeasureText(HFONT font, const wchar_t* text, int wrapWidth) {
    const ScopedMeasuringDc dc(font);
    RECT bounds = {0, 0, std::max(wrapWidth, 1), 0};
    UINT format = DT_CALCRECT | DT_NOPREFIX;
    if (wrapWidth > 0) {
        format |= DT_WORDBREAK;
    } else {
        format |= DT_SINGLELINE;
    }
    if (dc.get() == nullptr || ::DrawTextW(dc.get(), text, -1, &bounds, format) == 0) {
        return SIZE{0, 0};
    }
    return SIZE{bounds.right - bounds.left, bounds.bottom - bounds.top};
}

RECT CenteredOnWorkArea(int width, int height) {
    RECT work = {0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    width = std::min(width, static_cast<int>(work.right - work.left));
    height = std::min(height, static_cast<int>(work.bottom - work.top));
    const int left = work.left + (work.right - work.left - width) / 2;
    const int top = work.top + (work.bottom - work.top - height) / 2;
    return RECT{left, top, left + width, top + height};
}

bool RegisterWindowClass(const wchar_t* name, WNDPROC procedure, HICON icon) {
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    const HINSTANCE module = ::GetModuleHandleW(nullptr);
    if (::GetClassInfoExW(module, name, &windowClass)) {
        return true;
    }
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = module;
    windowClass.hIcon = icon;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = name;
    return ::RegisterClassExW(&windowClass) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

void ShowInFront(HWND window) {
    // Not ShowWindow: a program started minimized would have its first window minimized, and
    // under Wine showing a window paints it and its children before the call returns (about
    // 70 ms for the exception box, 30 of them for the report's scroll bars), while no message
    // of another program is answered.
    ::SetWindowPos(window, nullptr, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_SHOWWINDOW | SWP_DEFERERASE);
    // A process without a window of its own may not take the foreground from another one; the
    // window is topmost anyway, and then the taskbar button flashes instead.
    if (!::SetForegroundWindow(window)) {
        ::FlashWindow(window, TRUE);
    }
}

} // namespace crash::dialog
