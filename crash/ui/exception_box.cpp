#include "crash/ui/exception_box.h"

#include "core/ui/line_breaks.h"
#include "core/ui/text_change.h"
#include "crash/ui/dialog_support.h"
#include "crash/ui/please_wait_window.h"
#include "win/wide.h"
#include "win/windows_api.h"

#include <algorithm>

/*
 * Memory on the failure path.
 *
 * The box runs after a failure, perhaps with the heap exhausted or damaged, so this file takes
 * nothing from the C++ heap of its own: the box's state lives on the calling thread's stack and
 * every snapshot of the report goes into the caller's buffer, reserved ahead of the failure (it
 * grows only when the report outgrows that reservation, or for a source that ends lines with
 * lone LFs; so does the copy of what the control shows, in a second such buffer). What remains is
 * what any window costs and cannot be avoided: user32 and gdi32 allocate for the window, its three
 * controls, two fonts and the window class, the edit control keeps its own copy of the text, and
 * Ctrl+C takes one global memory block of the report's size, which the clipboard then owns. Those
 * allocations come from the system's heaps, and a failure this bad would stop any user interface at
 * all.
 */

namespace crash {
namespace {

constexpr wchar_t kBoxClass[] = L"InsurExceptionBox";
constexpr int kCloseButtonId = 100;
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMs = 50; // how soon a completed section appears in the box

// Layout at 96 DPI, in pixels.
constexpr int kMargin = 11;
constexpr int kIconSize = 32;
constexpr int kIconGap = 12;
constexpr int kGap = 10;
constexpr int kButtonMinWidth = 110;
constexpr int kButtonPadding = 16;
constexpr int kButtonHeight = 26;
constexpr int kInitialWidth = 700;
constexpr int kInitialHeight = 500;
constexpr int kMinWidth = 320;
constexpr int kMinHeight = 240;
constexpr int kReportPoints = 9;
constexpr std::size_t kFirstTextLines = 40; // the box's first size shows about 30

struct Box {
    const ExceptionBoxTexts* texts = nullptr;
    ReportSource* source = nullptr;
    std::u16string* report = nullptr; // the latest snapshot
    std::u16string* shown = nullptr;  // what the control holds
    HWND window = nullptr;
    HWND message = nullptr;
    HWND reportView = nullptr;
    HWND button = nullptr;
    HWND lastFocus = nullptr; // given back when the box is activated again
    dialog::ScopedGdiObject messageFont;
    dialog::ScopedGdiObject reportFont;
    HICON icon = nullptr; // shared with the system: never destroyed
    UINT dpi = 96;
    std::uint32_t shownRevision = 0;
    bool shownOnce = false;
    bool partial = false; // the control holds only the start of the latest snapshot
    bool complete = false;
    bool closed = false;
};

int Scaled(const Box& box, int value) {
    return dialog::Scale(value, box.dpi);
}

void LoadResources(Box& box) {
    box.messageFont.reset(dialog::CreateMessageFont(box.dpi));
    // Any fixed-pitch face will do where this one is missing; the mapper picks by pitch first.
    box.reportFont.reset(::CreateFontW(-::MulDiv(kReportPoints, static_cast<int>(box.dpi), 72), 0,
                                       0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                       FIXED_PITCH | FF_MODERN, L"Courier New"));
    const int iconSize = Scaled(box, kIconSize);
    box.icon = static_cast<HICON>(
        ::LoadImageW(nullptr, IDI_ERROR, IMAGE_ICON, iconSize, iconSize, LR_SHARED));
    if (box.icon == nullptr) {
        box.icon = ::LoadIconW(nullptr, IDI_ERROR);
    }
}

void ApplyFonts(const Box& box) {
    ::SendMessageW(box.message, WM_SETFONT, reinterpret_cast<WPARAM>(box.messageFont.font()), 0);
    ::SendMessageW(box.button, WM_SETFONT, reinterpret_cast<WPARAM>(box.messageFont.font()), 0);
    HFONT reportFont = box.reportFont.font() != nullptr
                           ? box.reportFont.font()
                           : static_cast<HFONT>(::GetStockObject(ANSI_FIXED_FONT));
    ::SendMessageW(box.reportView, WM_SETFONT, reinterpret_cast<WPARAM>(reportFont), 0);
}

// The icon and the message across the top, the report filling the middle, the button at the
// bottom right; everything follows the window's size.
void Layout(const Box& box) {
    if (box.button == nullptr) {
        return; // still being created
    }
    RECT client = {};
    ::GetClientRect(box.window, &client);
    const int margin = Scaled(box, kMargin);
    const int gap = Scaled(box, kGap);
    const int iconSize = Scaled(box, kIconSize);

    const int textLeft = margin + iconSize + Scaled(box, kIconGap);
    const int textWidth = std::max(static_cast<int>(client.right) - textLeft - margin, 1);
    const int textHeight =
        dialog::MeasureText(box.messageFont.font(), win::Wide(box.texts->message), textWidth).cy;
    const int headHeight = std::max(iconSize, textHeight);
    // A short message sits level with the middle of the icon.
    const int textTop = margin + (headHeight - textHeight) / 2;

    const SIZE label =
        dialog::MeasureText(box.messageFont.font(), win::Wide(box.texts->closeButton), 0);
    const int buttonWidth = std::max(Scaled(box, kButtonMinWidth),
                                     static_cast<int>(label.cx) + 2 * Scaled(box, kButtonPadding));
    const int buttonHeight =
        std::max(Scaled(box, kButtonHeight), static_cast<int>(label.cy) + Scaled(box, 10));
    const int buttonLeft = std::max(static_cast<int>(client.right) - margin - buttonWidth, margin);
    const int buttonTop = std::max(static_cast<int>(client.bottom) - margin - buttonHeight,
                                   margin + headHeight + gap);

    const int reportTop = margin + headHeight + gap;
    const int reportWidth = std::max(static_cast<int>(client.right) - 2 * margin, 0);
    const int reportHeight = std::max(buttonTop - gap - reportTop, 0);

    HDWP positions = ::BeginDeferWindowPos(3);
    const UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
    positions = ::DeferWindowPos(positions, box.message, nullptr, textLeft, textTop, textWidth,
                                 textHeight, flags);
    positions = ::DeferWindowPos(positions, box.reportView, nullptr, margin, reportTop, reportWidth,
                                 reportHeight, flags);
    positions = ::DeferWindowPos(positions, box.button, nullptr, buttonLeft, buttonTop, buttonWidth,
                                 buttonHeight, flags);
    ::EndDeferWindowPos(positions);
    const RECT iconArea = {margin, margin, margin + iconSize, margin + headHeight};
    ::InvalidateRect(box.window, &iconArea, TRUE);
}

void PaintIcon(const Box& box) {
    PAINTSTRUCT paint = {};
    HDC dc = ::BeginPaint(box.window, &paint);
    if (dc != nullptr && box.icon != nullptr) {
        const int margin = Scaled(box, kMargin);
        const int iconSize = Scaled(box, kIconSize);
        ::DrawIconEx(dc, margin, margin, box.icon, iconSize, iconSize, 0, nullptr, DI_NORMAL);
    }
    ::EndPaint(box.window, &paint);
}

// Brings the control from what it shows to the latest snapshot, the selection moved with the
// part that changed and the lines in view kept. Wine's multi-line edit lays out and scrolls a
// visible control's whole text on every change, whether only the changed part is replaced
// (EM_SETSEL, EM_REPLACESEL) or the whole text set, with the box frozen meanwhile; hidden, the
// control takes the whole text and shows it again in a fraction of that time (docs/platform.md
// has the figures). Nothing is drawn in between, as the box paints only once this returns.
void UpdateReport(const Box& box) {
    const core::TextChange change = core::ChangeBetween(*box.shown, *box.report);
    if (change.None()) {
        return;
    }
    DWORD selectionStart = 0, selectionEnd = 0;
    ::SendMessageW(box.reportView, EM_GETSEL, reinterpret_cast<WPARAM>(&selectionStart),
                   reinterpret_cast<LPARAM>(&selectionEnd));
    const LRESULT firstLine = ::SendMessageW(box.reportView, EM_GETFIRSTVISIBLELINE, 0, 0);
    const bool focused = ::GetFocus() == box.reportView; // hiding moves the focus to the box
    ::ShowWindow(box.reportView, SW_HIDE);
    ::SetWindowTextW(box.reportView, win::Wide(*box.report));
    ::SendMessageW(box.reportView, EM_SETSEL, core::PositionAfter(change, selectionStart),
                   core::PositionAfter(change, selectionEnd));
    const LRESULT nowFirst = ::SendMessageW(box.reportView, EM_GETFIRSTVISIBLELINE, 0, 0);
    ::SendMessageW(box.reportView, EM_LINESCROLL, 0, firstLine - nowFirst);
    ::ShowWindow(box.reportView, SW_SHOWNA);
    if (focused) {
        ::SetFocus(box.reportView);
    }
}

// Takes a new snapshot when the report has changed since the last one, or shows the whole of
// the last one when the control holds only its start.
void Refresh(Box& box) {
    const std::uint32_t revision = box.source->Revision();
    if (box.shownOnce && !box.partial && revision == box.shownRevision) {
        return;
    }
    bool complete = false;
    box.source->Snapshot(*box.report, complete);
    core::ExpandToCrLf(*box.report);
    if (box.shownOnce) {
        UpdateReport(box);
        box.shown->assign(*box.report);
        box.partial = false;
    } else {
        // Before the box is on screen, only what its first size shows: Wine's edit control lays
        // out every line of a new text before the box could answer. The rest follows at the first
        // refresh.
        const std::size_t length = core::FirstLinesLength(*box.report, kFirstTextLines);
        box.shown->assign(*box.report, 0, length);
        box.partial = length < box.report->size();
        ::SetWindowTextW(box.reportView, win::Wide(*box.shown));
    }
    box.shownRevision = revision;
    box.shownOnce = true;
    if (complete && !box.partial && !box.complete) {
        box.complete = true;
        ::KillTimer(box.window, kRefreshTimer);
    }
}

// CF_UNICODETEXT with CR LF line breaks; the memory block becomes the clipboard's own.
bool PutOnClipboard(HWND owner, std::u16string_view text) {
    const std::size_t units = core::CrLfLength(text) + 1;
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, units * sizeof(char16_t));
    if (memory == nullptr) {
        return false;
    }
    auto* copy = static_cast<char16_t*>(::GlobalLock(memory));
    if (copy == nullptr) {
        ::GlobalFree(memory);
        return false;
    }
    copy[core::CopyWithCrLf(text, copy)] = u'\0';
    ::GlobalUnlock(memory);

    // Another program may hold the clipboard for a moment.
    bool opened = false;
    for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
        opened = ::OpenClipboard(owner) != FALSE;
        if (!opened) {
            ::Sleep(20);
        }
    }
    if (!opened) {
        ::GlobalFree(memory);
        return false;
    }
    ::EmptyClipboard();
    const bool taken = ::SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
    ::CloseClipboard();
    if (!taken) {
        ::GlobalFree(memory);
    }
    return taken;
}

void CopyReport(Box& box) {
    Refresh(box);
    PutOnClipboard(box.window, *box.report);
}

void Close(Box& box) {
    if (box.closed) {
        return;
    }
    box.closed = true;
    ::DestroyWindow(box.window);
}

void OnDpiChanged(Box& box, UINT dpi, const RECT& suggested) {
    box.dpi = dpi;
    LoadResources(box);
    ApplyFonts(box);
    ::SetWindowPos(box.window, nullptr, suggested.left, suggested.top,
                   suggested.right - suggested.left, suggested.bottom - suggested.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    Layout(box);
}

LRESULT CALLBACK BoxProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* box = reinterpret_cast<Box*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (box == nullptr) {
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    switch (message) {
    case WM_SIZE:
        Layout(*box);
        return 0;
    case WM_GETMINMAXINFO: {
        auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
        limits->ptMinTrackSize.x = Scaled(*box, kMinWidth);
        limits->ptMinTrackSize.y = Scaled(*box, kMinHeight);
        return 0;
    }
    case WM_PAINT:
        PaintIcon(*box);
        return 0;
    case WM_CTLCOLORSTATIC:
        // A read-only edit is grey by default; the report reads better on the usual white.
        if (reinterpret_cast<HWND>(lParam) == box->reportView) {
            HDC dc = reinterpret_cast<HDC>(wParam);
            ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
            ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
            return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
        }
        break;
    case WM_COMMAND:
        if ((LOWORD(wParam) == kCloseButtonId && HIWORD(wParam) == BN_CLICKED) ||
            LOWORD(wParam) == IDCANCEL) {
            Close(*box);
            return 0;
        }
        break;
    case DM_GETDEFID: // asked by IsDialogMessageW when Enter is pressed
        return MAKELRESULT(kCloseButtonId, DC_HASDEFID);
    case WM_TIMER:
        if (wParam == kRefreshTimer) {
            Refresh(*box);
            return 0;
        }
        break;
    case WM_ACTIVATE:
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND focus = ::GetFocus();
            if (focus != nullptr && ::IsChild(window, focus)) {
                box->lastFocus = focus;
            }
        } else {
            ::SetFocus(box->lastFocus != nullptr ? box->lastFocus : box->button);
        }
        return 0;
    case WM_CLOSE: // the close box, Alt+F4 and the system menu
        Close(*box);
        return 0;
    case WM_DPICHANGED:
        OnDpiChanged(*box, HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
        return 0;
    case WM_DESTROY:
        ::KillTimer(window, kRefreshTimer);
        break;
    case WM_NCDESTROY:
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        box->closed = true;
        break;
    default:
        break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

bool RegisterBoxClass() {
    return dialog::RegisterWindowClass(kBoxClass, BoxProcedure, ::LoadIconW(nullptr, IDI_ERROR));
}

bool IsInBox(const Box& box, HWND window) {
    return window == box.window || ::IsChild(box.window, window);
}

// The keys that mean the same wherever the focus is in the box; true when `msg` was one.
bool HandleBoxKey(Box& box, const MSG& msg) {
    if (msg.message != WM_KEYDOWN || !IsInBox(box, msg.hwnd)) {
        return false;
    }
    const bool control = ::GetKeyState(VK_CONTROL) < 0;
    const bool alt = ::GetKeyState(VK_MENU) < 0; // AltGr arrives as Ctrl+Alt
    switch (msg.wParam) {
    case VK_ESCAPE:
    case VK_RETURN: // the close button is the default button, also from inside the report
        Close(box);
        return true;
    case 'C':
        if (control && !alt) {
            CopyReport(box); // the whole report, not the control's selection
            return true;
        }
        return false;
    default:
        return false;
    }
}

bool CreateControls(Box& box) {
    const HINSTANCE module = ::GetModuleHandleW(nullptr);
    box.message = ::CreateWindowExW(0, L"STATIC", win::Wide(box.texts->message),
                                    WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0, 0, 0, 0,
                                    box.window, nullptr, module, nullptr);
    box.reportView = ::CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                                       WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL |
                                           WS_HSCROLL | ES_MULTILINE | ES_READONLY |
                                           ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_NOHIDESEL,
                                       0, 0, 0, 0, box.window, nullptr, module, nullptr);
    box.button = ::CreateWindowExW(
        0, L"BUTTON", win::Wide(box.texts->closeButton),
        WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0, 0, 0, box.window,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(kCloseButtonId)), module, nullptr);
    if (box.message == nullptr || box.reportView == nullptr || box.button == nullptr) {
        return false;
    }
    // The report may be longer than an edit control takes by default.
    ::SendMessageW(box.reportView, EM_SETLIMITTEXT, 0, 0);
    ApplyFonts(box);
    return true;
}

void RunMessageLoop(Box& box) {
    bool quit = false;
    WPARAM quitCode = 0;
    while (!box.closed) {
        MSG msg = {};
        const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1) {
            // Nobody should end this thread's loop, but if someone does, the box closes as if
            // the button had been pressed, and the request is handed on.
            quit = got == 0;
            quitCode = msg.wParam;
            Close(box);
            break;
        }
        if (HandleBoxKey(box, msg)) {
            continue;
        }
        if (::IsDialogMessageW(box.window, &msg)) {
            continue; // Tab between the report and the button, Enter on the button
        }
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    if (quit) {
        ::PostQuitMessage(static_cast<int>(quitCode));
    }
}

} // namespace

bool ShowExceptionBox(const ExceptionBoxTexts& texts, ReportSource& source,
                      std::u16string& reportBuffer, std::u16string& shownBuffer) {
    if (!RegisterBoxClass()) {
        return false;
    }
    Box box;
    box.texts = &texts;
    box.source = &source;
    box.report = &reportBuffer;
    box.shown = &shownBuffer;
    box.dpi = dialog::ScreenDpi();
    LoadResources(box);

    const RECT frame =
        dialog::CenteredOnWorkArea(Scaled(box, kInitialWidth), Scaled(box, kInitialHeight));
    box.window = ::CreateWindowExW(
        WS_EX_TOPMOST | WS_EX_APPWINDOW, kBoxClass, win::Wide(texts.title),
        WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, frame.left, frame.top, frame.right - frame.left,
        frame.bottom - frame.top, nullptr, nullptr, ::GetModuleHandleW(nullptr), &box);
    if (box.window == nullptr) {
        return false;
    }
    if (!CreateControls(box)) {
        ::DestroyWindow(box.window);
        return false;
    }
    Refresh(box);
    Layout(box);
    if (!box.complete) {
        ::SetTimer(box.window, kRefreshTimer, kRefreshMs, nullptr);
    }
    dialog::ShowInFront(box.window);
    ::SetFocus(box.button);
    ::MessageBeep(MB_ICONERROR);
    // On screen and about to answer: the work that would compete with the box may start. Not
    // only once it is painted, which under Wine takes its loop much longer (the report's scroll
    // bars, its first refresh), while starting earlier costs the answer nothing measurable.
    source.Shown();
    RunMessageLoop(box);
    if (!box.closed) {
        ::DestroyWindow(box.window);
    }
    return true;
}

} // namespace crash
