/*
 * Finds windows by the process that owns them and reads their text and class. The searches hand a
 * structure or list on their own stack to an enumeration callback through its LPARAM; this works
 * because the enumeration ends before the function returns. FindWindowOf stops at the first match,
 * while the other enumerations gather everything they are given.
 */
#include "tests/support/window_search.h"

namespace test_support {
namespace {

// Points at the caller's optionals without copying them, so it must not outlive the FindWindowOf
// call.
struct WindowSearch {
    DWORD processId;
    const std::optional<std::wstring>* title;
    const std::optional<std::wstring>* windowClass;
    HWND found;
};

BOOL CALLBACK MatchWindow(HWND window, LPARAM parameter) {
    auto& search = *reinterpret_cast<WindowSearch*>(parameter);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    // An optional without a value matches any window. The text comes last but one and after the
    // process check, so TextOf sends no messages to windows of other processes.
    if (owner == search.processId && ::IsWindowVisible(window) &&
        (!*search.title || TextOf(window) == **search.title) &&
        (!*search.windowClass || ClassOf(window) == **search.windowClass)) {
        search.found = window;
        // FALSE ends the enumeration, which keeps the first match.
        return FALSE;
    }
    return TRUE;
}

struct ClassSearch {
    DWORD processId;
    std::vector<std::wstring> classes;
};

// Unlike MatchWindow it takes hidden windows too, and a class appears once for each window that
// has it.
BOOL CALLBACK CollectClass(HWND window, LPARAM parameter) {
    auto& search = *reinterpret_cast<ClassSearch*>(parameter);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner == search.processId) {
        search.classes.push_back(ClassOf(window));
    }
    return TRUE;
}

BOOL CALLBACK CollectChild(HWND window, LPARAM list) {
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

} // namespace

std::wstring TextOf(HWND window) {
    // WM_GETTEXT rather than GetWindowTextW, which does not read controls of other processes;
    // with a time-out, so that a hung window fails the test instead of hanging it.
    DWORD_PTR length = 0;
    if (!::SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) {
        return L"<no answer>";
    }
    // WM_GETTEXT counts the terminator in the buffer size but not in its result: for "OK" the
    // length is 2, the buffer 3, and the resize below drops the extra unit.
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    ::SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                          SMTO_ABORTIFHUNG, 5000, &copied);
    text.resize(copied);
    return text;
}

std::wstring ClassOf(HWND window) {
    wchar_t name[256];
    const int length = ::GetClassNameW(window, name, static_cast<int>(std::size(name)));
    // A failed call returns 0 and gives an empty name.
    return std::wstring(name, length > 0 ? static_cast<std::size_t>(length) : 0);
}

HWND FindWindowOf(DWORD processId, const std::optional<std::wstring>& title,
                  const std::optional<std::wstring>& windowClass) {
    WindowSearch search{processId, &title, &windowClass, nullptr};
    ::EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND FindDialogOf(DWORD processId) {
    // "#32770" is the system's window class for dialog boxes, message boxes included.
    return FindWindowOf(processId, std::nullopt, L"#32770");
}

std::vector<std::wstring> TopLevelClassesOf(DWORD processId) {
    ClassSearch search{processId, {}};
    ::EnumWindows(CollectClass, reinterpret_cast<LPARAM>(&search));
    return search.classes;
}

// EnumChildWindows also descends into children of children, so the list holds all levels below
// `parent`.
std::vector<HWND> ChildrenOf(HWND parent) {
    std::vector<HWND> children;
    ::EnumChildWindows(parent, CollectChild, reinterpret_cast<LPARAM>(&children));
    return children;
}

} // namespace test_support
