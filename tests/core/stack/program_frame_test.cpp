#include "core/stack/program_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = core::CallSite::Kind;

TEST(CallBefore, RecognisesEveryFormOfCall) {
    struct Case {
        const char* form;
        Bytes before; // ends right before the return address 0x1000
        Kind kind;
        std::uint32_t address, target;
    };
    const std::vector<Case> cases = {
        {"call rel32", {0x90, 0xe8, 0x10, 0x00, 0x00, 0x00}, Kind::Direct, 0xffb, 0x1010},
        {"call rel32 backwards", {0xe8, 0xfb, 0xff, 0xff, 0xff}, Kind::Direct, 0xffb, 0xffb},
        {"call [disp32]", {0xff, 0x15, 0x94, 0x96, 0x49, 0x00}, Kind::Memory, 0xffa, 0x499694},
        {"call eax", {0x90, 0xff, 0xd0}, Kind::Indirect, 0xffe, 0},
        {"call [eax]", {0xff, 0x10}, Kind::Indirect, 0xffe, 0},
        {"call [esp+0x20]", {0xff, 0x54, 0x24, 0x20}, Kind::Indirect, 0xffc, 0},
        {"call [eax+8]", {0xff, 0x50, 0x08}, Kind::Indirect, 0xffd, 0},
        {"call [eax+disp32]", {0xff, 0x90, 0x00, 0x01, 0x00, 0x00}, Kind::Indirect, 0xffa, 0},
        {"call [eax*4+disp32]",
         {0xff, 0x14, 0x85, 0x00, 0x10, 0x40, 0x00},
         Kind::Indirect,
         0xff9,
         0},
        {"jmp, no call", {0x90, 0x90, 0xff, 0xe0}, Kind::None, 0, 0},
        {"push [eax], no call", {0xff, 0x30}, Kind::None, 0, 0},
        {"too short", {0xe8}, Kind::None, 0, 0},
        {"nothing", {}, Kind::None, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        const core::CallSite call = core::CallBefore(0x1000, c.before);
        EXPECT_EQ(call.kind, c.kind);
        if (c.kind != Kind::None) {
            EXPECT_EQ(call.address, c.address);
            EXPECT_EQ(call.target, c.target);
        }
    }
}

TEST(FailureRoutineSymbol, TellsTheRunTimesAndTheReportersRoutinesFromTheProgram) {
    // Names as the COFF table of a mingw executable stores them.
    const struct {
        const char* name;
        bool failureRoutine;
    } rows[] = {
        {"___cxa_throw", true},
        {"___cxa_rethrow", true},
        {"___cxa_pure_virtual", true},
        {"__Unwind_RaiseException", true},
        {"___gxx_personality_v0", true},
        {"___gcc_personality_v0", true},
        {"__ZSt9terminatev", true},
        {"__ZN10__cxxabiv111__terminateEPFvvE", true},
        {"__ZN10__cxxabiv111__terminateEPFvvE.cold", true},
        {"__ZN9__gnu_cxx27__verbose_terminate_handlerEv", true},
        {"__ZSt17__throw_bad_allocv", true},
        {"__ZSt20__throw_length_errorPKc", true},
        {"__ZSt24__throw_out_of_range_fmtPKcz", true},
        {"__Znwj", true},
        {"__Znaj", true},
        {"_abort", true},
        {"_raise", true},
        {"__ZN5crash12_GLOBAL__N_111OnTerminateEv", true},
        {"__ZN5crash7InstallEv", true},
        {"_abort2", false},
        {"_abs", false},
        {"__ZN6crashy3FooEv", false},
        {"__ZN8launcher12ReadTailTextERKNSt7__cxx1112basic_stringIDsSt11char_traitsIDsESaIDsEEE",
         false},
        {"__ZN12_GLOBAL__N_18ThrowCppEv", false},
        {"_wWinMain@16", false},
        {"__ZSt4endlIcSt11char_traitsIcEERSt13basic_ostreamIT_T0_ES6_", false},
        {"__ZSt3__throw_x", true},
        {"__ZSt__throw", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(core::IsFailureRoutineSymbol(row.name), row.failureRoutine);
    }
}

// A process made by hand: one image with functions of both roles, a C run-time DLL, and a
// stack laid out as the failing thread leaves it.
class FakeProcess {
public:
    static constexpr std::uint32_t kImage = 0x401000, kDll = 0x70000000, kStack = 0x220000;

    struct Function {
        std::uint32_t start, size;
        core::CodeRole role;
    };

    FakeProcess() : image_(0x2000, 0x90), dll_(0x1000, 0x90), stack_(0x400, 0) {
        // A thunk as the linker makes one: jmp [iat]; the slot points into the DLL.
        Put(kThunk, {0xff, 0x25});
        PutWord(kThunk + 2, kIatSlot);
        PutWord(kIatSlot, kDll + 0x100);
    }

    void AddFunction(std::uint32_t start, std::uint32_t size, core::CodeRole role) {
        functions_.push_back({start, size, role});
    }
    void ResizeFunction(std::uint32_t start, std::uint32_t size) {
        for (Function& f : functions_) {
            if (f.start == start) {
                f.size = size;
            }
        }
    }

    // Writes `call rel32` to `target` ending at `returnAddress`.
    void CallAt(std::uint32_t returnAddress, std::uint32_t target) {
        Put(returnAddress - 5, {0xe8});
        PutWord(returnAddress - 4, target - returnAddress);
    }
    // Writes `call eax` ending at `returnAddress`.
    void RegisterCallAt(std::uint32_t returnAddress) { Put(returnAddress - 2, {0xff, 0xd0}); }
    void MemoryCallAt(std::uint32_t returnAddress, std::uint32_t slot) {
        Put(returnAddress - 6, {0xff, 0x15});
        PutWord(returnAddress - 4, slot);
    }
    void Stack(std::uint32_t address, std::uint32_t value) {
        std::memcpy(&stack_[address - kStack], &value, 4);
    }

    core::ProcessView View() {
        core::ProcessView view;
        view.context = this;
        view.readStack = [](void* self, std::uint32_t address, std::uint32_t& value) {
            auto& p = *static_cast<FakeProcess*>(self);
            if (address < kStack || address + 4 > kStack + p.stack_.size()) {
                return false;
            }
            std::memcpy(&value, &p.stack_[address - kStack], 4);
            return true;
        };
        view.readImage = [](void* self, std::uint32_t address, std::span<std::uint8_t> out) {
            std::uint8_t* bytes = static_cast<FakeProcess*>(self)->Memory(address, out.size());
            if (bytes == nullptr) {
                return false;
            }
            std::memcpy(out.data(), bytes, out.size());
            return true;
        };
        view.roleOf = [](void* self, std::uint32_t address, std::uint32_t& start) {
            auto& p = *static_cast<FakeProcess*>(self);
            if (address >= kDll && address < kDll + 0x1000) {
                start = 0;
                return core::CodeRole::FailureRoutine; // the C run-time's DLL
            }
            for (const Function& f : p.functions_) {
                if (address >= f.start && address - f.start < f.size) {
                    start = f.start;
                    return f.role;
                }
            }
            return core::CodeRole::NotCode;
        };
        return view;
    }

    static constexpr std::uint32_t kThunk = 0x402f00, kIatSlot = 0x402f80;

private:
    // The image's or the DLL's bytes at `address`, or null outside both.
    std::uint8_t* Memory(std::uint32_t address, std::size_t size) {
        for (auto [base, bytes] : {std::pair{kImage, &image_}, std::pair{kDll, &dll_}}) {
            if (address >= base && address - base + size <= bytes->size()) {
                return bytes->data() + (address - base);
            }
        }
        return nullptr;
    }
    void Put(std::uint32_t address, Bytes bytes) {
        std::memcpy(Memory(address, bytes.size()), bytes.data(), bytes.size());
    }
    void PutWord(std::uint32_t address, std::uint32_t value) {
        std::memcpy(Memory(address, 4), &value, 4);
    }

    Bytes image_;
    Bytes dll_; // the C run-time's code, whose functions are not known
    Bytes stack_;
    std::vector<Function> functions_;
};

using core::CodeRole;

// The layout of a throw: Caller -> Thrower -> Throw (run-time, no frame pointer) -> Hook (the
// reporter, with one). Thrower earlier called Helper, which called Allocate (a failure routine
// that returned): its return address is still on the stack, below the live frames.
struct ThrowLayout {
    static constexpr std::uint32_t kCaller = 0x401100, kThrower = 0x401200, kHelper = 0x401300,
                                   kThrow = 0x401800, kAllocate = 0x401900, kHook = 0x401a00,
                                   kOther = 0x401b00;
    static constexpr std::uint32_t kCallerReturn = kCaller + 0x20; // after "call Thrower"
    static constexpr std::uint32_t kThrowReturn = kThrower + 0x30; // after "call Throw"
    static constexpr std::uint32_t kStaleReturn = kHelper + 0x10;  // after "call Allocate"
    static constexpr std::uint32_t kHookReturn = kThrow + 0x10;    // after "call Hook"
    static constexpr std::uint32_t kEsp = FakeProcess::kStack + 0x100;
    static constexpr std::uint32_t kHookFrame = kEsp + 0x10;
    static constexpr std::uint32_t kStaleSlot = kHookFrame + 0x10;
    static constexpr std::uint32_t kThrowSlot = kHookFrame + 0x30;
    static constexpr std::uint32_t kThrowerFrame = kThrowSlot + 0x20;

    FakeProcess process;

    ThrowLayout() {
        process.AddFunction(kCaller, 0x100, CodeRole::Program);
        process.AddFunction(kThrower, 0x100, CodeRole::Program);
        process.AddFunction(kHelper, 0x100, CodeRole::Program);
        process.AddFunction(kOther, 0x100, CodeRole::Program);
        process.AddFunction(kThrow, 0x100, CodeRole::FailureRoutine);
        process.AddFunction(kAllocate, 0x100, CodeRole::FailureRoutine);
        process.AddFunction(kHook, 0x100, CodeRole::FailureRoutine);
        process.CallAt(kCallerReturn, kThrower);
        process.CallAt(kThrowReturn, kThrow);
        process.CallAt(kStaleReturn, kAllocate);
        process.CallAt(kHookReturn, kHook);
        // The hook's frame: saved ebp (the thrower's, as Throw never touched it) and its return.
        process.Stack(kHookFrame, kThrowerFrame);
        process.Stack(kHookFrame + 4, kHookReturn);
        process.Stack(kStaleSlot, kStaleReturn);
        process.Stack(kThrowSlot, kThrowReturn);
        process.Stack(kThrowerFrame, kThrowerFrame + 0x40);
        process.Stack(kThrowerFrame + 4, kCallerReturn);
    }
};

TEST(FindProgramFrame, FindsTheCallOfTheThrowPastALeftOverReturnAddress) {
    ThrowLayout layout;
    const auto frame = core::FindProgramFrame(layout.process.View(), ThrowLayout::kEsp,
                                              ThrowLayout::kHookFrame, FakeProcess::kStack + 0x400);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->callAddress, ThrowLayout::kThrowReturn - 5);
    EXPECT_EQ(frame->returnAddress, ThrowLayout::kThrowReturn);
    EXPECT_EQ(frame->returnSlot, ThrowLayout::kThrowSlot);
    EXPECT_EQ(frame->esp, ThrowLayout::kThrowSlot + 4);
    EXPECT_TRUE(frame->ebpKnown);
    EXPECT_EQ(frame->ebp, ThrowLayout::kThrowerFrame);
    EXPECT_TRUE(frame->fitsFrameChain);
}

TEST(FindProgramFrame, TakesAThunkIntoTheRunTimeAndACallThroughTheImportTable) {
    for (const bool throughMemory : {false, true}) {
        SCOPED_TRACE(throughMemory ? "call [iat]" : "call thunk");
        ThrowLayout layout;
        // The thrower calls the C run-time (abort, or a function that checks its parameters).
        if (throughMemory) {
            layout.process.MemoryCallAt(ThrowLayout::kThrowReturn, FakeProcess::kIatSlot);
        } else {
            layout.process.CallAt(ThrowLayout::kThrowReturn, FakeProcess::kThunk);
        }
        const auto frame =
            core::FindProgramFrame(layout.process.View(), ThrowLayout::kEsp,
                                   ThrowLayout::kHookFrame, FakeProcess::kStack + 0x400);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->returnAddress, ThrowLayout::kThrowReturn);
        EXPECT_TRUE(frame->fitsFrameChain);
    }
}

TEST(FindProgramFrame, WithoutTheFrameChainsSupportGivesTheFirstCandidateAsAGuess) {
    ThrowLayout layout;
    // The thrower's frame pointer no longer leads to a call of the thrower.
    layout.process.Stack(ThrowLayout::kThrowerFrame + 4, ThrowLayout::kOther + 0x10);
    const auto frame = core::FindProgramFrame(layout.process.View(), ThrowLayout::kEsp,
                                              ThrowLayout::kHookFrame, FakeProcess::kStack + 0x400);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->returnAddress, ThrowLayout::kStaleReturn);
    EXPECT_FALSE(frame->fitsFrameChain);
    EXPECT_FALSE(frame->ebpKnown);
}

TEST(FindProgramFrame, FindsTheCallThatEndsItsFunction) {
    // The thrower's call of the throw is its last instruction (the throw never returns), so the
    // return address is the first byte of the next function, an ordinary one of the program.
    ThrowLayout layout;
    layout.process.ResizeFunction(ThrowLayout::kThrower,
                                  ThrowLayout::kThrowReturn - ThrowLayout::kThrower);
    layout.process.AddFunction(ThrowLayout::kThrowReturn, 0x10, CodeRole::Program);
    const auto frame = core::FindProgramFrame(layout.process.View(), ThrowLayout::kEsp,
                                              ThrowLayout::kHookFrame, FakeProcess::kStack + 0x400);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->returnAddress, ThrowLayout::kThrowReturn);
    EXPECT_TRUE(frame->fitsFrameChain);
    EXPECT_FALSE(frame->inFailureRoutine);
}

TEST(FindProgramFrame, IgnoresCallsOfOrdinaryFunctionsAndTheBoundsOfTheStack) {
    ThrowLayout layout;
    // Nothing of the program's calls a failure routine any more: what is left is the throw's
    // call of the hook, the only failure routine's frame.
    layout.process.CallAt(ThrowLayout::kThrowReturn, ThrowLayout::kOther);
    layout.process.CallAt(ThrowLayout::kStaleReturn, ThrowLayout::kOther);
    const auto frame = core::FindProgramFrame(layout.process.View(), ThrowLayout::kEsp,
                                              ThrowLayout::kHookFrame, FakeProcess::kStack + 0x400);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->returnAddress, ThrowLayout::kHookReturn);
    EXPECT_TRUE(frame->inFailureRoutine);
    // Nor that, or a stack that ends before every candidate, or a word budget that does: nothing.
    layout.process.Stack(ThrowLayout::kHookFrame + 4, 0);
    EXPECT_FALSE(core::FindProgramFrame(layout.process.View(), ThrowLayout::kEsp,
                                        ThrowLayout::kHookFrame, FakeProcess::kStack + 0x400));
    ThrowLayout intact;
    const core::ProcessView view = intact.process.View();
    EXPECT_FALSE(core::FindProgramFrame(view, ThrowLayout::kEsp, ThrowLayout::kHookFrame,
                                        ThrowLayout::kHookFrame + 4));
    EXPECT_FALSE(core::FindProgramFrame(view, ThrowLayout::kEsp, ThrowLayout::kHookFrame,
                                        FakeProcess::kStack + 0x400,
                                        (ThrowLayout::kHookFrame + 4 - ThrowLayout::kEsp) / 4));
    EXPECT_FALSE(core::FindProgramFrame(view, ThrowLayout::kEsp, ThrowLayout::kHookFrame,
                                        ThrowLayout::kEsp));
    EXPECT_FALSE(core::FindProgramFrame(view, 0xfffffff0u, 0, 0xfffffffcu));
}

// A thread that starts straight on a run-time routine that throws (std::__throw_logic_error):
// the system's thread start calls Helper through a register, Helper -> Throw -> Terminate ->
// Abort -> (through a pointer) Handler -> Hook, all failure routines, of which only the hook
// keeps a frame pointer. Terminate's call of Abort is its last instruction, so its return address
// is the first byte of the next function, one of the program's. Left-over return addresses of
// failure routines lie among the live frames and above them: none calls a routine of the live
// ones, one calls through a register.
struct ThreadLayout {
    static constexpr std::uint32_t kHelper = 0x401100, kThrow = 0x401200, kTerminate = 0x401300,
                                   kNext = 0x401320, kAbort = 0x401400, kHook = 0x401500,
                                   kGlobals = 0x401600, kCatch = 0x401700, kAllocate = 0x401800,
                                   kMalloc = 0x401900, kCaller = 0x401a00, kHandler = 0x401b00,
                                   kThreadStart = 0x401c00;            // no function: the system's
    static constexpr std::uint32_t kHookReturn = kHandler + 0x10;      // after "call Hook"
    static constexpr std::uint32_t kHandlerReturn = kAbort + 0x10;     // after "call eax"
    static constexpr std::uint32_t kAbortReturn = kNext;               // after "call Abort"
    static constexpr std::uint32_t kTerminateReturn = kThrow + 0x30;   // after "call Terminate"
    static constexpr std::uint32_t kThrowReturn = kHelper + 0x40;      // after "call Throw"
    static constexpr std::uint32_t kStaleBelow = kCatch + 0x10;        // after "call Globals"
    static constexpr std::uint32_t kStaleAbove = kAllocate + 0x10;     // after "call Malloc"
    static constexpr std::uint32_t kStaleCall = kAllocate + 0x30;      // after "call eax"
    static constexpr std::uint32_t kStartReturn = kThreadStart + 0x20; // after "call eax"
    static constexpr std::uint32_t kEsp = FakeProcess::kStack + 0x100;
    static constexpr std::uint32_t kHookFrame = kEsp + 0x04;
    static constexpr std::uint32_t kThrowSlot = kEsp + 0x38;
    static constexpr std::uint32_t kStartFrame = kEsp + 0x50;
    static constexpr std::uint32_t kTop = FakeProcess::kStack + 0x400;

    FakeProcess process;

    ThreadLayout() {
        for (const std::uint32_t start :
             {kHelper, kThrow, kAbort, kHandler, kHook, kGlobals, kCatch, kAllocate, kMalloc}) {
            process.AddFunction(start, 0x100, CodeRole::FailureRoutine);
        }
        process.AddFunction(kTerminate, kNext - kTerminate, CodeRole::FailureRoutine);
        process.AddFunction(kNext, 0x100 - (kNext - kTerminate), CodeRole::Program);
        process.AddFunction(kCaller, 0x100, CodeRole::Program);
        process.CallAt(kHookReturn, kHook);
        process.RegisterCallAt(kHandlerReturn);
        process.CallAt(kAbortReturn, kAbort);
        process.CallAt(kTerminateReturn, kTerminate);
        process.CallAt(kThrowReturn, kThrow);
        process.CallAt(kStaleBelow, kGlobals);
        process.CallAt(kStaleAbove, kMalloc);
        process.RegisterCallAt(kStaleCall);
        process.RegisterCallAt(kStartReturn);
        process.Stack(kHookFrame, kStartFrame); // the hook's saved ebp: the thread start's
        process.Stack(kHookFrame + 4, kHookReturn);
        process.Stack(kEsp + 0x0c, kHandlerReturn);
        process.Stack(kEsp + 0x10, kStaleBelow);
        process.Stack(kEsp + 0x18, kAbortReturn);
        process.Stack(kEsp + 0x28, kTerminateReturn);
        process.Stack(kThrowSlot, kThrowReturn);
        process.Stack(kStartFrame, 0);
        process.Stack(kStartFrame + 4, kStartReturn);
        process.Stack(kStartFrame + 0x10, kStaleAbove);
        process.Stack(kStartFrame + 0x18, kStaleCall);
    }

    std::optional<core::ProgramFrame> Find(std::uint32_t high = kTop) {
        return core::FindProgramFrame(process.View(), kEsp, kHookFrame, high);
    }
};

TEST(FindProgramFrame, WithoutAProgramFrameGivesTheOutermostFailureRoutine) {
    ThreadLayout layout;
    const auto frame = layout.Find();
    ASSERT_TRUE(frame.has_value());
    EXPECT_TRUE(frame->inFailureRoutine);
    EXPECT_EQ(frame->callAddress, ThreadLayout::kThrowReturn - 5);
    EXPECT_EQ(frame->returnAddress, ThreadLayout::kThrowReturn);
    EXPECT_EQ(frame->returnSlot, ThreadLayout::kThrowSlot);
    EXPECT_EQ(frame->esp, ThreadLayout::kThrowSlot + 4);
    // The frame pointer above it follows a call through a register, which may be of Helper.
    EXPECT_EQ(frame->ebp, ThreadLayout::kStartFrame);
    EXPECT_TRUE(frame->fitsFrameChain);

    // A stack cut short ends the search at the outermost routine it holds.
    const auto cut = layout.Find(ThreadLayout::kThrowSlot);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->returnAddress, ThreadLayout::kTerminateReturn);
    EXPECT_TRUE(cut->inFailureRoutine);
}

TEST(FindProgramFrame, AProgramFrameThatCalledTheFailureRoutinesComesFirst) {
    // The program's call of Helper, whether its frame fits the frame chain or is only the best
    // guess.
    for (const bool fits : {true, false}) {
        SCOPED_TRACE(fits ? "fits the chain" : "a guess");
        ThreadLayout layout;
        constexpr std::uint32_t kCallerReturn = ThreadLayout::kCaller + 0x20;
        layout.process.CallAt(kCallerReturn, ThreadLayout::kHelper);
        layout.process.Stack(ThreadLayout::kStartFrame - 4, kCallerReturn);
        if (!fits) {
            layout.process.CallAt(ThreadLayout::kStartReturn, ThreadLayout::kThrow);
        }
        const auto frame = layout.Find();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->returnAddress, kCallerReturn);
        EXPECT_FALSE(frame->inFailureRoutine);
        EXPECT_EQ(frame->fitsFrameChain, fits);
    }
}

TEST(FindProgramFrame, WithoutAProgramFrameFollowsTheRunTimesDllAndItsThunk) {
    // abort in the C run-time's DLL as the thread's start: abort -> raise -> (through a
    // pointer) the handler -> the hook, with no function known in the DLL; or Helper, in the
    // executable, calling abort through its import thunk.
    for (const bool throughThunk : {false, true}) {
        SCOPED_TRACE(throughThunk ? "called through the thunk" : "the thread's start");
        constexpr std::uint32_t kAbort = FakeProcess::kDll + 0x100, // the thunk's target
            kRaise = FakeProcess::kDll + 0x200;
        constexpr std::uint32_t kRaiseReturn = kRaise + 0x10, kAbortReturn = kAbort + 0x10;
        ThreadLayout layout;
        layout.process.RegisterCallAt(kRaiseReturn);
        layout.process.CallAt(kAbortReturn, kRaise);
        layout.process.Stack(ThreadLayout::kEsp + 0x0c, kRaiseReturn);
        layout.process.Stack(ThreadLayout::kEsp + 0x18, 0);
        layout.process.Stack(ThreadLayout::kEsp + 0x28, kAbortReturn);
        layout.process.Stack(ThreadLayout::kThrowSlot, 0);
        if (throughThunk) {
            layout.process.CallAt(ThreadLayout::kThrowReturn, FakeProcess::kThunk);
            layout.process.Stack(ThreadLayout::kThrowSlot, ThreadLayout::kThrowReturn);
        }
        const auto frame = layout.Find();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->returnAddress, throughThunk ? ThreadLayout::kThrowReturn : kAbortReturn);
        EXPECT_TRUE(frame->inFailureRoutine);
    }
}

TEST(CallerOfHook, ReadsTheHooksFrame) {
    ThrowLayout layout;
    // As if the thrower had called the hook directly (a pure virtual call, through a pointer).
    layout.process.Stack(ThrowLayout::kThrowSlot - 4, ThrowLayout::kThrowerFrame);
    const auto frame = core::CallerOfHook(layout.process.View(), ThrowLayout::kThrowSlot - 4);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->callAddress, ThrowLayout::kThrowReturn - 5);
    EXPECT_EQ(frame->esp, ThrowLayout::kThrowSlot + 4);
    EXPECT_EQ(frame->ebp, ThrowLayout::kThrowerFrame);
    EXPECT_FALSE(core::CallerOfHook(layout.process.View(), 0x10));
}

} // namespace
