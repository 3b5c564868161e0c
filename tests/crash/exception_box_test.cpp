// The exception box and the please-wait window of box_probe.exe, driven as a user would:
// keystrokes and clicks through the system's input, texts read back from the windows' controls.
// Needs the X display of the test run; the tests that show windows never run at the same time
// (RESOURCE_LOCK), since input goes to whichever window is in front.

#include "tests/fixtures/box_probe/sample_report.h"
#include "tests/support/process_runner.h"
#include "tests/support/test_files.h"
#include "tests/support/user_input.h"
#include "tests/support/window_search.h"
#include "win/scoped_handle.h"
#include "win/windows_api.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using box_probe::kSectionCount;
using box_probe::SampleReport;

constexpr DWORD kStartMs = 30000; // Wine's first start of a program can take long under load
// Bounds each wait made once the box is on screen, for focus, text, the clipboard or the exit; the
// longer limit above covers the program's start.
constexpr DWORD kStepMs = 10000;
constexpr wchar_t kProbeName[] = L"box_probe.exe";

// Reads the UTF-16 code units as wchar_t, which works because wchar_t is 16 bits wide on Windows.
// The size is passed along, so the copy does not depend on a terminating null.
std::wstring Wide(const std::u16string& text) {
    return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

bool HasClass(HWND window, const wchar_t* name) {
    wchar_t actual[64] = {};
    const int length = ::GetClassNameW(window, actual, 64);
    // Window class names ignore case, so the comparison does too. The first length comes from
    // GetClassNameW and the -1 lets the null end `name`; a window that is already gone gives
    // length 0 and matches none of the classes asked for here.
    return ::CompareStringOrdinal(actual, length, name, -1, TRUE) == CSTR_EQUAL;
}

LONG_PTR StyleOf(HWND window) {
    return ::GetWindowLongPtrW(window, GWL_STYLE);
}

// A window's rectangle in its parent's client coordinates.
RECT RectInParent(HWND window) {
    // GetWindowRect gives screen coordinates. MapWindowPoints takes null as the screen and the
    // count 2 makes it convert the RECT as its two corner points, so the results compare directly
    // with ClientOf of the parent.
    RECT rect = {};
    ::GetWindowRect(window, &rect);
    ::MapWindowPoints(nullptr, ::GetParent(window), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// A client rectangle starts at 0,0, so `right` and `bottom` are the width and height; the layout
// test relies on that when it works out margins.
RECT ClientOf(HWND window) {
    RECT rect = {};
    ::GetClientRect(window, &rect);
    return rect;
}

using test_support::CenterOf;
using test_support::ChildrenOf;
using test_support::ClearClipboard;
using test_support::ClickAt;
using test_support::ClipboardText;
using test_support::CloseBoxOf;
using test_support::FindWindowOf;
using test_support::FocusIn;
using test_support::SendKeys;
using test_support::TextOf;
using test_support::WaitUntil;

// The box's controls by class; the counts let a test see that nothing else is there.
struct BoxControls {
    HWND box = nullptr;
    // The handles stay null when no child of the class was found, so a test has to check them or
    // the counts before it relies on them.
    HWND message = nullptr;
    HWND report = nullptr;
    HWND button = nullptr;
    // With a count of 1 the handle above is the sole control of its class; with more, it is just
    // the last one seen.
    int buttons = 0;
    int statics = 0;
    int edits = 0;
};

// Takes a snapshot by window class. A later child of the same class replaces the earlier handle
// while the count goes on rising, and children of other classes are passed over.
BoxControls ControlsOf(HWND box) {
    BoxControls controls;
    controls.box = box;
    for (HWND child : ChildrenOf(box)) {
        if (HasClass(child, L"Button")) {
            controls.button = child;
            ++controls.buttons;
        } else if (HasClass(child, L"Static")) {
            controls.message = child;
            ++controls.statics;
        } else if (HasClass(child, L"Edit")) {
            controls.report = child;
            ++controls.edits;
        }
    }
    return controls;
}

// box_probe.exe with a report whose first sections complete `delayMs` apart and whose last one
// also waits for FinishReport (or, with `holdLastSection` false, does not).
class Probe {
public:
    // Sets up the event, the command line and the environment first and starts the process last,
    // so all three are ready when the program begins to run. The defaults hold the last section
    // back, which leaves the report incomplete until FinishReport.
    explicit Probe(DWORD delayMs, bool holdLastSection = true, const std::wstring& message = {},
                   int extraLines = 0) {
        // Gives each probe of this test process its own event name, as one test may start several;
        // the process id keeps apart test processes that run at the same time.
        static int counter = 0;
        const std::wstring event = L"Local\\box_probe_finish_" +
                                   std::to_wstring(::GetCurrentProcessId()) + L"_" +
                                   std::to_wstring(++counter);
        // Manual reset and not signalled at first: once FinishReport sets it, it stays set, so the
        // signal is not lost if the program starts to wait for it later.
        finish_.reset(::CreateEventW(nullptr, TRUE, FALSE, event.c_str()));
        std::wstring commandLine =
            L"\"" + test_support::SiblingPath(kProbeName) + L"\" " + std::to_wstring(delayMs);
        // The event's name on the command line is what makes the last section wait. Without it the
        // event still exists, but FinishReport has no effect on the program.
        if (holdLastSection) {
            commandLine += L" " + event;
        }
        std::vector<test_support::EnvironmentVariable> environment = {
            {L"BOX_PROBE_LOG", LogPath()}};
        // An empty message leaves the variable out instead of setting it to nothing, so the
        // program shows its own text, the one the first test expects.
        if (!message.empty()) {
            environment.push_back({L"BOX_PROBE_MESSAGE", message});
        }
        if (extraLines > 0) {
            environment.push_back({L"BOX_PROBE_EXTRA_LINES", std::to_wstring(extraLines)});
        }
        process_ = std::make_unique<test_support::RunningProcess>(commandLine, environment);
    }

    bool started() const { return process_->started(); }
    DWORD processId() const { return ::GetProcessId(process_->process()); }
    bool IsRunning() const { return process_->IsRunning(); }
    void FinishReport() const { ::SetEvent(finish_.get()); }
    // Exit code 9 differs from the 1 of a normal close, so a test can tell which of the two ended
    // the process.
    void Kill() const { ::TerminateProcess(process_->process(), 9); }

    // The exception box once it is in front with the focus on its button; null when it did not
    // come up so.
    HWND WaitForBox() const {
        HWND box = nullptr;
        // The lambda stores the window it finds in `box`, so the handle is there as soon as the
        // wait succeeds. The long limit applies because this wait also covers the start of the
        // process.
        const bool shown = WaitUntil(
            [&] { return (box = FindWindowOf(processId(), kProbeName)) != nullptr; }, kStartMs);
        // ASSERT_ macros need a function returning void, so failures are recorded with EXPECT_TRUE
        // and reported to the caller as null; the tests then stop on that null.
        EXPECT_TRUE(shown) << "no exception box appeared";
        if (!shown) {
            return nullptr;
        }
        // A visible box is not enough: keystrokes go to the window in front, so a key sent before
        // the box has the focus would reach something else.
        const bool ready = WaitUntil(
            [&] {
                // Looked up again on each poll, because the button may not exist yet when the box
                // is first found.
                const BoxControls controls = ControlsOf(box);
                return ::GetForegroundWindow() == box && controls.button != nullptr &&
                       FocusIn(box) == controls.button;
            },
            kStepMs);
        EXPECT_TRUE(ready) << "the box is not in front with the focus on its button";
        return ready ? box : nullptr;
    }

    // The exit code, or nothing while the process still runs after `timeoutMs`.
    std::optional<DWORD> WaitForExit(DWORD timeoutMs) const {
        if (::WaitForSingleObject(process_->process(), timeoutMs) != WAIT_OBJECT_0) {
            return std::nullopt;
        }
        // Read after the wait has seen the process end, so the value is a real exit code and not
        // STILL_ACTIVE, which a running process would give.
        DWORD code = 0;
        ::GetExitCodeProcess(process_->process(), &code);
        return code;
    }

    // Empty while there is no log to read. The tests use that as the sign that the program has not
    // gone through its normal ending.
    std::optional<std::string> Log() const { return test_support::ReadFileBytes(LogPath()); }

private:
    std::wstring LogPath() const { return folder_.File(L"probe.log"); }

    // Members are destroyed in reverse order, so the process object goes first, then the event,
    // and last the folder that holds the program's log.
    test_support::TempFolder folder_;
    win::ScopedKernelHandle finish_;
    std::unique_ptr<test_support::RunningProcess> process_;
};

TEST(ExceptionBox, ShowsTitleMessageReportAndOneFocusedDefaultButton) {
    Probe probe(0);
    ASSERT_TRUE(probe.started());
    HWND box = probe.WaitForBox();
    ASSERT_NE(box, nullptr);

    EXPECT_EQ(TextOf(box), kProbeName);
    EXPECT_TRUE(::GetWindowLongPtrW(box, GWL_EXSTYLE) & WS_EX_TOPMOST);
    // WS_CAPTION is itself two bits, so the check below compares the masked style with the whole
    // mask; a test for non-zero would pass with a single bit set.
    const LONG_PTR frameStyles =
        WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    EXPECT_EQ(StyleOf(box) & frameStyles, frameStyles) << "resizable, minimise and maximise";

    RECT frame = {};
    ::GetWindowRect(box, &frame);
    RECT work = {};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // A pixel of tolerance for halves that do not divide evenly: a frame 601 wide in a work area 0
    // to 1024 may lie at 211 to 812, whose centre comes out as 511 against 512.
    EXPECT_NEAR((frame.left + frame.right) / 2, (work.left + work.right) / 2, 1);
    EXPECT_NEAR((frame.top + frame.bottom) / 2, (work.top + work.bottom) / 2, 1);

    const BoxControls controls = ControlsOf(box);
    ASSERT_EQ(controls.buttons, 1);
    ASSERT_EQ(controls.statics, 1);
    ASSERT_EQ(controls.edits, 1);
    EXPECT_EQ(TextOf(controls.button), L"close application");
    // Button types are numbers within BS_TYPEMASK and not separate flags, so the masked value has
    // to equal the type.
    EXPECT_EQ(StyleOf(controls.button) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
    EXPECT_EQ(FocusIn(box), controls.button);
    EXPECT_EQ(TextOf(controls.message), L"An error occurred in the application.");
    EXPECT_EQ(StyleOf(controls.report) & (ES_MULTILINE | ES_READONLY), ES_MULTILINE | ES_READONLY);

    // The message beside the glyph at the top, the report below it, the button at the bottom.
    const RECT message = RectInParent(controls.message);
    const RECT report = RectInParent(controls.report);
    const RECT button = RectInParent(controls.button);
    EXPECT_GE(message.left, report.left + 32) << "room for the error glyph";
    // A RECT's bottom edge is exclusive, so equal values mean that the two controls touch without
    // overlapping.
    EXPECT_LE(message.bottom, report.top);
    EXPECT_LE(report.bottom, button.top);

    // The last section is held back by the event, so the furthest the report can get here is one
    // section short of complete.
    const std::wstring expected = Wide(SampleReport(kSectionCount - 1));
    EXPECT_TRUE(WaitUntil([&] { return TextOf(controls.report) == expected; }, kStepMs))
        << "report shown:\n"
        << test_support::ToUtf8(TextOf(controls.report));
    // Checks the expected text itself: without the pending line in it, the comparison above would
    // not show that an unfinished section is marked.
    EXPECT_NE(expected.find(Wide(box_probe::kPendingLine)), std::wstring::npos);
}

// The caret, or the selection's end, in `edit`.
DWORD SelectionEnd(HWND edit) {
    // EM_GETSEL's return value has just 16 bits for each position, so the full values are fetched
    // through the pointers. With no selection, start and end are both the caret.
    DWORD start = 0, end = 0;
    ::SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start),
                   reinterpret_cast<LPARAM>(&end));
    return end;
}

TEST(ExceptionBox, FillsInSectionsWhileOpenAndKeepsTheLinesInViewAndTheCaret) {
    // The pause between sections gives the box time to open while some of them are still missing,
    // so their arrival can be watched.
    Probe probe(1500);
    ASSERT_TRUE(probe.started());
    HWND box = probe.WaitForBox();
    ASSERT_NE(box, nullptr);
    const BoxControls controls = ControlsOf(box);

    // An earlier snapshot, or the start of one that the box shows first.
    const std::wstring first = TextOf(controls.report);
    bool earlier = false;
    for (int done = 0; done < kSectionCount; ++done) {
        const std::wstring snapshot = Wide(SampleReport(done));
        // Accepts a whole snapshot or a beginning of one that stops at a line break. The length
        // check comes before compare, since an empty text is a prefix of anything and size() - 2
        // would wrap round and make compare throw.
        earlier = earlier || first == snapshot ||
                  (snapshot.rfind(first, 0) == 0 && first.size() >= 2 &&
                   first.compare(first.size() - 2, 2, L"\r\n") == 0);
    }
    EXPECT_TRUE(earlier) << "first report shown:\n" << test_support::ToUtf8(first);
    const std::wstring partial = Wide(SampleReport(kSectionCount - 1));
    ASSERT_TRUE(WaitUntil([&] { return TextOf(controls.report) == partial; }, kStepMs));

    // Scrolled to the end, the reader stays there while the last section comes in.
    ClickAt(CenterOf(controls.report));
    ASSERT_TRUE(WaitUntil([&] { return FocusIn(box) == controls.report; }, kStepMs));
    SendKeys({VK_CONTROL, VK_END});
    LRESULT firstLine = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // A first visible line above 0 proves that the report has really scrolled; if it all
            // fitted in view, the later check that the position is kept would prove nothing.
            firstLine = ::SendMessageW(controls.report, EM_GETFIRSTVISIBLELINE, 0, 0);
            return firstLine > 0;
        },
        kStepMs));
    ASSERT_EQ(SelectionEnd(controls.report), partial.size());

    // All that is measured below follows from this one update. Simply replacing an edit control's
    // text would put the caret back at 0 and show the top, so the box has to restore both.
    probe.FinishReport();
    const std::wstring complete = Wide(SampleReport(kSectionCount));
    EXPECT_TRUE(WaitUntil([&] { return TextOf(controls.report) == complete; }, kStepMs));
    EXPECT_EQ(complete.find(Wide(box_probe::kPendingLine)), std::wstring::npos);
    EXPECT_EQ(::SendMessageW(controls.report, EM_GETFIRSTVISIBLELINE, 0, 0), firstLine);
    EXPECT_EQ(SelectionEnd(controls.report), complete.size()) << "the caret stays at the end";
    EXPECT_EQ(FocusIn(box), controls.report) << "and so does the focus";
}

TEST(ExceptionBox, ALongReportCompleteBeforeTheBoxAppearsIsShownInFull) {
    // Longer than the box's first text, and complete before the box is on screen: nothing more
    // will change, and the rest must still come in.
    constexpr int kExtraLines = 300;
    Probe probe(0, false, {}, kExtraLines);
    ASSERT_TRUE(probe.started());
    HWND box = probe.WaitForBox();
    ASSERT_NE(box, nullptr);
    const BoxControls controls = ControlsOf(box);
    // Built with the same number of extra lines as the program was given; otherwise the two texts
    // could not match.
    const std::wstring complete = Wide(SampleReport(kSectionCount, kExtraLines));
    EXPECT_TRUE(WaitUntil([&] { return TextOf(controls.report) == complete; }, kStepMs))
        << "report shown:\n"
        << test_support::ToUtf8(TextOf(controls.report));
}

TEST(ExceptionBox, LayoutFollowsTheWindowSizeAndWrapsTheMessage) {
    const std::wstring message =
        L"An error occurred in the application. This message is long enough to need several "
        L"lines in a narrow box, so that the report below it has to move down to make room "
        L"for every one of them, and no word of it may be lost on the way.";
    Probe probe(0, /*holdLastSection=*/true, message);
    ASSERT_TRUE(probe.started());
    HWND box = probe.WaitForBox();
    ASSERT_NE(box, nullptr);
    const BoxControls controls = ControlsOf(box);
    EXPECT_EQ(TextOf(controls.message), message);
    // SS_LEFT is 0, so it cannot be tested as a bit; the type field has to be masked out and
    // compared.
    EXPECT_EQ(StyleOf(controls.message) & SS_TYPEMASK, SS_LEFT) << "a static that wraps words";

    struct Size {
        int width;
        int height;
    };
    // Starts at 0, so the first size just needs a message with some height; each later size is
    // compared with the one before, which is why the sizes run from wide to narrow.
    LONG previousMessageHeight = 0;
    // Wide, narrow, and below the smallest size the box allows.
    for (const Size size : {Size{900, 700}, Size{480, 340}, Size{200, 150}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        // Without SWP_ASYNCWINDOWPOS the call returns after the box has handled its new size, so
        // the rectangles can be read at once without polling.
        ASSERT_TRUE(::SetWindowPos(box, nullptr, 0, 0, size.width, size.height,
                                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
        const RECT client = ClientOf(box);
        const RECT text = RectInParent(controls.message);
        const RECT report = RectInParent(controls.report);
        const RECT button = RectInParent(controls.button);

        // One margin all round: the button in the bottom right corner, the report and the
        // message reaching the right edge, the report the left edge too.
        const LONG margin = client.right - button.right;
        // The margin is taken from the button and then required elsewhere. With a client width of
        // 884 and the button ending at 874 it is 10, so the report must run from 10 to 874 and the
        // message must end at 874.
        EXPECT_GT(margin, 0);
        EXPECT_EQ(client.bottom - button.bottom, margin);
        EXPECT_EQ(client.right - report.right, margin);
        EXPECT_EQ(report.left, margin);
        EXPECT_EQ(client.right - text.right, margin);
        EXPECT_LE(text.bottom, report.top);
        EXPECT_LT(report.bottom, button.top);
        EXPECT_GT(report.bottom - report.top, 0);
        // Narrower, the message takes more lines.
        EXPECT_GT(text.bottom - text.top, previousMessageHeight);
        previousMessageHeight = text.bottom - text.top;
    }
    // The last size asked for was 200x150, so a larger window here shows that the box enforced its
    // own minimum.
    RECT smallest = {};
    ::GetWindowRect(box, &smallest);
    EXPECT_GT(smallest.right - smallest.left, 200) << "held at the smallest usable size";
    EXPECT_GT(smallest.bottom - smallest.top, 150);
}

// A way of closing the box, as the user does it.
struct CloseWay {
    const char* name;
    // A plain function pointer, which the lambdas below convert to because they capture nothing;
    // what they need comes in through `controls`.
    void (*close)(const BoxControls& controls);
};

const CloseWay kCloseWays[] = {
    {"click on the button", [](const BoxControls& c) { ClickAt(CenterOf(c.button)); }},
    {"Esc", [](const BoxControls&) { SendKeys({VK_ESCAPE}); }},
    {"Enter in the report",
     [](const BoxControls& c) {
         ClickAt(CenterOf(c.report));
         // A failed ASSERT_ leaves just this lambda, not the test. No Enter is sent then, and the
         // test goes on to its own check that the box has closed.
         ASSERT_TRUE(WaitUntil([&] { return FocusIn(c.box) == c.report; }, kStepMs));
         SendKeys({VK_RETURN});
     }},
    {"click on the close box",
     [](const BoxControls& c) {
         const std::optional<POINT> closeBox = CloseBoxOf(c.box);
         ASSERT_TRUE(closeBox) << "no close box on the frame";
         ClickAt(*closeBox);
     }},
    {"Alt+F4",
     [](const BoxControls&) {
         SendKeys({VK_MENU, VK_F4});
     }},
};

TEST(ExceptionBox, EveryWayOfClosingWaitsForTheReportThenEndsWithExitCode1) {
    for (const CloseWay& way : kCloseWays) {
        SCOPED_TRACE(way.name);
        // Closing the box leads to the end of the process, so each way of closing gets a fresh
        // one, with the last section held back to force the wait.
        Probe probe(0);
        ASSERT_TRUE(probe.started());
        HWND box = probe.WaitForBox();
        ASSERT_NE(box, nullptr);
        way.close(ControlsOf(box));
        ASSERT_TRUE(WaitUntil([&] { return !::IsWindow(box); }, kStepMs)) << "box still open";

        HWND wait = nullptr;
        ASSERT_TRUE(WaitUntil(
            [&] { return (wait = FindWindowOf(probe.processId(), L"Information")) != nullptr; },
            kStepMs))
            << "no please-wait window";
        const std::vector<HWND> children = ChildrenOf(wait);
        ASSERT_EQ(children.size(), 1u);
        EXPECT_EQ(TextOf(children[0]), L"Please wait a moment...");

        // It answers while it waits, and the user cannot close it.
        EXPECT_TRUE(WaitUntil([&] { return ::GetForegroundWindow() == wait; }, kStepMs));
        // Sent after the wait for the window to come to the front, since the keys would otherwise
        // go to another window and the check that it stays open would mean nothing.
        SendKeys({VK_MENU, VK_F4});
        for (int check = 0; check < 5; ++check) {
            DWORD_PTR answer = 0;
            // WM_NULL asks for nothing, so a reply shows just that the window's thread still
            // handles messages; 0 means it hung or gave no answer within 2 seconds. The five
            // rounds with their pauses also leave at least 300 ms for the Alt+F4 to take effect
            // before IsWindow is checked.
            EXPECT_NE(::SendMessageTimeoutW(wait, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 2000, &answer),
                      0);
            ::Sleep(60);
        }
        EXPECT_TRUE(::IsWindow(wait));
        EXPECT_TRUE(probe.IsRunning());
        EXPECT_FALSE(probe.Log()) << "ended before the report was complete";

        probe.FinishReport();
        EXPECT_EQ(probe.WaitForExit(kStepMs), std::optional<DWORD>(1));
        // The whole log is compared, so a second entry or a different ending would fail as well.
        EXPECT_EQ(probe.Log(), std::optional<std::string>("please wait: shown\r\n"));
    }
}

TEST(ExceptionBox, ClosingWithTheReportCompleteNeedsNoPleaseWait) {
    Probe probe(0, /*holdLastSection=*/false);
    ASSERT_TRUE(probe.started());
    HWND box = probe.WaitForBox();
    ASSERT_NE(box, nullptr);
    const std::wstring complete = Wide(SampleReport(kSectionCount));
    // Closing before the last section is in could bring up the please-wait window, so the test
    // first waits until the full text is shown.
    ASSERT_TRUE(WaitUntil([&] { return TextOf(ControlsOf(box).report) == complete; }, kStepMs));

    SendKeys({VK_ESCAPE});
    EXPECT_EQ(probe.WaitForExit(kStepMs), std::optional<DWORD>(1));
    EXPECT_EQ(probe.Log(), std::optional<std::string>("please wait: skipped\r\n"));
}

TEST(ExceptionBox, CtrlCCopiesTheReportAsFarAsComputedWhereverTheFocusIs) {
    Probe probe(0);
    ASSERT_TRUE(probe.started());
    HWND box = probe.WaitForBox();
    ASSERT_NE(box, nullptr);
    const BoxControls controls = ControlsOf(box);
    const std::wstring partial = Wide(SampleReport(kSectionCount - 1));
    ASSERT_TRUE(WaitUntil([&] { return TextOf(controls.report) == partial; }, kStepMs));
    // Polls, because the program handles the keystroke in its own time and the clipboard may still
    // hold the old content when SendKeys returns.
    const auto clipboardHolds = [](const std::wstring& text) {
        return WaitUntil([&] { return ClipboardText() == text; }, kStepMs);
    };

    // On the button, then inside the report, where Ctrl+C would copy only the selection.
    ClearClipboard();
    SendKeys({VK_CONTROL, 'C'});
    EXPECT_TRUE(clipboardHolds(partial)) << "pending parts marked, focus on the button";
    ClickAt(CenterOf(controls.report));
    ASSERT_TRUE(WaitUntil([&] { return FocusIn(box) == controls.report; }, kStepMs));
    // The text expected next is the same as before, so without clearing, the first copy would
    // satisfy the check even if this Ctrl+C did nothing.
    ClearClipboard();
    SendKeys({VK_CONTROL, 'C'});
    EXPECT_TRUE(clipboardHolds(partial)) << "focus in the report";

    probe.FinishReport();
    const std::wstring complete = Wide(SampleReport(kSectionCount));
    ASSERT_TRUE(WaitUntil([&] { return TextOf(controls.report) == complete; }, kStepMs));
    // No clearing is needed here: the complete text differs from the partial one still on the
    // clipboard.
    SendKeys({VK_CONTROL, 'C'});
    EXPECT_TRUE(clipboardHolds(complete));

    // The copy outlives the process.
    SendKeys({VK_ESCAPE});
    EXPECT_EQ(probe.WaitForExit(kStepMs), std::optional<DWORD>(1));
    EXPECT_EQ(ClipboardText(), complete);
}

TEST(ExceptionBox, KilledWhileOpenLeavesNothingBehind) {
    Probe probe(0, /*holdLastSection=*/false);
    ASSERT_TRUE(probe.started());
    ASSERT_NE(probe.WaitForBox(), nullptr);
    probe.Kill();
    EXPECT_EQ(probe.WaitForExit(kStepMs), std::optional<DWORD>(9));
    // The entry that a normal close writes is absent, so the kill did not run the box's closing
    // path.
    EXPECT_FALSE(probe.Log());
}

} // namespace
