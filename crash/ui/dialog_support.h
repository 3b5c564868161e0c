// What the exception box and the please-wait window share: sizes in the screen's DPI, fonts,
// placement, and small guards for the GDI objects they use.
#pragma once

#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <utility>

namespace crash::dialog {

// Owns a GDI object (a font here) and deletes it with the guard.
class ScopedGdiObject {
public:
    ScopedGdiObject() = default;
    explicit ScopedGdiObject(HGDIOBJ object) : object_(object) {}
    ~ScopedGdiObject() { reset(); }
    ScopedGdiObject(const ScopedGdiObject&) = delete;
    ScopedGdiObject& operator=(const ScopedGdiObject&) = delete;

    HFONT font() const { return static_cast<HFONT>(object_); }

    void reset(HGDIOBJ object = nullptr) {
        if (object_ != nullptr) {
            ::DeleteObject(object_);
        }
        object_ = object;
    }

private:
    HGDIOBJ object_ = nullptr;
};

// A device context of the screen with `font` selected, for measuring text; both are given back
// with the guard.
class ScopedMeasuringDc {
public:
    explicit ScopedMeasuringDc(HFONT font);
    ~ScopedMeasuringDc();
    ScopedMeasuringDc(const ScopedMeasuringDc&) = delete;
    ScopedMeasuringDc& operator=(const ScopedMeasuringDc&) = delete;

    HDC get() const { return dc_.get(); }

private:
    win::ScopedWindowDC dc_; // the screen's
    HGDIOBJ previous_ = nullptr;
};

// The DPI of the screen the windows open on (the primary one, where they are centred).
UINT ScreenDpi();

// `value`, given for 96 DPI, at `dpi`.
int Scale(int value, UINT dpi);

// The system's message-box font at `dpi`; the stock GUI font when the system does not say.
HFONT CreateMessageFont(UINT dpi);

// The size `text` takes in `font`, word-wrapped to `wrapWidth` pixels when that is above 0.
SIZE MeasureText(HFONT font, const wchar_t* text, int wrapWidth);

// A window rectangle of the given size (reduced to fit) centred on the primary work area.
RECT CenteredOnWorkArea(int width, int height);

// Registers a window class of this module once per process; true when it is registered.
bool RegisterWindowClass(const wchar_t* name, WNDPROC procedure, HICON icon);

// Shows `window`, makes it the foreground window where the system allows it and asks for the
// user's attention where it does not. Nothing is painted yet: the caller's message loop paints,
// so that the window answers as soon as it is on screen.
void ShowInFront(HWND window);

} // namespace crash::dialog
