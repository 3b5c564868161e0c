/*
 * Checks how the program's own stack frame is found after a failure has passed through run-time
 * and reporter code on 32-bit x86. The tests go from the bottom up: decoding the call that ends at
 * a return address, telling failure routines by symbol name, then scanning a stack for a program
 * function that called one. For the scan, FakeProcess supplies image bytes, stack words and
 * function roles through callbacks, and ThrowLayout fills it with one fixed scene. Tests that need
 * another situation change a call or a stack word before they search.
 */
#include "core/program_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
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
    // A call's address is 0x1000 minus its length, and a relative target counts from 0x1000: 0x10
    // gives 0x1010, and 0xfffffffb, which is -5, gives 0xffb, the call itself. In the memory form
    // the target is the address of the slot, not what the slot holds. Targets that depend on
    // registers are reported as 0.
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
        // Without a call only the kind is compared. The jmp and push rows share the opcode 0xff
        // with the indirect calls and differ in the middle three bits of the next byte: 2 is call,
        // 4 is jmp, 6 is push.
        if (c.kind != Kind::None) {
            EXPECT_EQ(call.address, c.address);
            EXPECT_EQ(call.target, c.target);
        }
    }
}

// Part of a name is not enough: "_abort2" is not abort, and the length in "5crash" keeps out
// "6crashy". A ".cold" suffix on a known routine is accepted. After "__ZSt" there must be digits
// and then "__throw_"; the digits are not checked against the real length, as "3__throw_x" shows.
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
    // The image covers 0x401000 to 0x402fff and the stack 0x220000 to 0x2203ff. The DLL has no
    // bytes: an address in it has a role, but reading it fails.
    static constexpr std::uint32_t kImage = 0x401000, kDll = 0x70000000, kStack = 0x220000;

    struct Function {
        std::uint32_t start, size;
        core::CodeRole role;
    };

    // 0x90 is nop, so a place where no call was written decodes as none. The zero words of the
    // stack lie in no function and can't pass for return addresses.
    FakeProcess() : image_(0x2000, 0x90), stack_(0x400, 0) {
        // A thunk as the linker makes one: jmp [iat]; the slot points into the DLL.
        Put(kThunk, {0xff, 0x25});
        PutWord(kThunk + 2, kIatSlot);
        PutWord(kIatSlot, kDll + 0x100);
    }

    // Only registers a range; it writes no code. Ranges should not overlap, as the first match
    // decides the role.
    void AddFunction(std::uint32_t start, std::uint32_t size, core::CodeRole role) {
        functions_.push_back({start, size, role});
    }

    // Writes `call rel32` to `target` ending at `returnAddress`.
    void CallAt(std::uint32_t returnAddress, std::uint32_t target) {
        // The displacement counts from the end of the instruction, and unsigned wraparound gives
        // backward calls their negative value. From 0x401120 to 0x401200 it is 0xe0. Writing again
        // at the same return address replaces the call, which is how tests redirect one.
        Put(returnAddress - 5, {0xe8});
        PutWord(returnAddress - 4, target - returnAddress);
    }
    void MemoryCallAt(std::uint32_t returnAddress, std::uint32_t slot) {
        // One byte longer than the relative form, so it covers such a call completely.
        Put(returnAddress - 6, {0xff, 0x15});
        PutWord(returnAddress - 4, slot);
    }
    // The address must lie inside the stack, since range checks are made in the callbacks of View
    // and not here.
    void Stack(std::uint32_t address, std::uint32_t value) {
        std::memcpy(&stack_[address - kStack], &value, 4);
    }

    // The lambdas capture nothing and get this object back through `context`. A view is therefore
    // usable only while the process lives, and it sees calls and stack words written after it was
    // made.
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
            auto& p = *static_cast<FakeProcess*>(self);
            // A range that is partly outside is refused as a whole, so the reader gets all bytes
            // or none.
            if (address < kImage || address + out.size() > kImage + p.image_.size()) {
                return false;
            }
            std::memcpy(out.data(), &p.image_[address - kImage], out.size());
            return true;
        };
        view.roleOf = [](void* self, std::uint32_t address, std::uint32_t& start) {
            auto& p = *static_cast<FakeProcess*>(self);
            // The DLL counts as a failure routine over its whole range, so there is no single
            // function to report and the start is 0.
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
            // The thunk's own address ends here, as no function covers 0x402f00. Its role comes
            // out only by following the jump through the slot into the DLL.
            return core::CodeRole::NotCode;
        };
        return view;
    }

    static constexpr std::uint32_t kThunk = 0x402f00, kIatSlot = 0x402f80;

private:
    void Put(std::uint32_t address, Bytes bytes) {
        std::memcpy(&image_[address - kImage], bytes.data(), bytes.size());
    }
    void PutWord(std::uint32_t address, std::uint32_t value) {
        std::memcpy(&image_[address - kImage], &value, 4);
    }

    Bytes image_;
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
    // The stack grows down, so a scan upward from here meets the newest frames first: the hook's
    // frame at 0x220110, the stale slot at 0x220120, the throw's slot at 0x220140, the thrower's
    // frame at 0x220160. The stale slot has to come before the real one, or taking the first
    // candidate would always look right.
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
        // This address follows a call of a failure routine but lies in one itself, so it is no
        // program frame.
        process.Stack(kHookFrame + 4, kHookReturn);
        process.Stack(kStaleSlot, kStaleReturn);
        process.Stack(kThrowSlot, kThrowReturn);
        // The saved ebp in the hook's frame leads here. The return address above, 0x401120,
        // follows a call of 0x401200, the start of the function that holds the throw's return
        // address 0x401230. That agreement supports the candidate; the stale one lies in the
        // function at 0x401300.
        process.Stack(kThrowerFrame, kThrowerFrame + 0x40);
        process.Stack(kThrowerFrame + 4, kCallerReturn);
    }
};

TEST(FindProgramFrame, FindsTheCallOfTheThrowPastALeftOverReturnAddress) {
    ThrowLayout layout;
    const auto frame = core::FindProgramFrame(layout.process.View(), ThrowLayout::kEsp,
                                              ThrowLayout::kHookFrame, FakeProcess::kStack + 0x400);
    ASSERT_TRUE(frame.has_value());
    // The call is five bytes long and starts at 0x40122b. Returning from it would pop the slot, so
    // esp is one word above it, at 0x220144.
    EXPECT_EQ(frame->callAddress, ThrowLayout::kThrowReturn - 5);
    EXPECT_EQ(frame->returnAddress, ThrowLayout::kThrowReturn);
    EXPECT_EQ(frame->returnSlot, ThrowLayout::kThrowSlot);
    EXPECT_EQ(frame->esp, ThrowLayout::kThrowSlot + 4);
    EXPECT_TRUE(frame->ebpKnown);
    EXPECT_EQ(frame->ebp, ThrowLayout::kThrowerFrame);
    EXPECT_TRUE(frame->fitsFrameChain);
}

TEST(FindProgramFrame, TakesAThunkIntoTheRunTimeAndACallThroughTheImportTable) {
    // Both forms end at 0x70000100: the thunk jumps through the import slot, the other call reads
    // the slot itself.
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
        // The call's own address is not compared because it depends on the form: five bytes back
        // for the thunk, six through memory.
        EXPECT_EQ(frame->returnAddress, ThrowLayout::kThrowReturn);
        EXPECT_TRUE(frame->fitsFrameChain);
    }
}

TEST(FindProgramFrame, WithoutTheFrameChainsSupportGivesTheFirstCandidateAsAGuess) {
    ThrowLayout layout;
    // The thrower's frame pointer no longer leads to a call of the thrower.
    layout.process.Stack(ThrowLayout::kThrowerFrame + 4, ThrowLayout::kOther + 0x10);
    // 0x401b10 lies in a program function but has only nops before it, so the chain supports
    // neither candidate. The lowest slot then wins, although it holds the stale address, and both
    // flags must mark the result as uncertain.
    const auto frame = core::FindProgramFrame(layout.process.View(), ThrowLayout::kEsp,
                                              ThrowLayout::kHookFrame, FakeProcess::kStack + 0x400);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->returnAddress, ThrowLayout::kStaleReturn);
    EXPECT_FALSE(frame->fitsFrameChain);
    EXPECT_FALSE(frame->ebpKnown);
}

TEST(FindProgramFrame, IgnoresCallsOfOrdinaryFunctionsAndTheBoundsOfTheStack) {
    ThrowLayout layout;
    // Nothing on the stack calls a failure routine any more.
    layout.process.CallAt(ThrowLayout::kThrowReturn, ThrowLayout::kOther);
    // Both candidates now follow calls of a program function. The stack words stay as they were,
    // so only the decoded targets can make the search reject them.
    layout.process.CallAt(ThrowLayout::kStaleReturn, ThrowLayout::kOther);
    const core::ProcessView view = layout.process.View();
    EXPECT_FALSE(core::FindProgramFrame(view, ThrowLayout::kEsp, ThrowLayout::kHookFrame,
                                        FakeProcess::kStack + 0x400));
    // A stack that ends before the candidates, or a word budget that does.
    ThrowLayout intact;
    // The end is exclusive: the stale slot at 0x220120 is the first word out of reach, and the
    // throw's slot lies above it.
    EXPECT_FALSE(core::FindProgramFrame(intact.process.View(), ThrowLayout::kEsp,
                                        ThrowLayout::kHookFrame, ThrowLayout::kStaleSlot));
    // The last argument counts words: 0x20 bytes make 8, so the last word looked at is 0x22011c,
    // just short of the stale slot.
    EXPECT_FALSE(core::FindProgramFrame(intact.process.View(), ThrowLayout::kEsp,
                                        ThrowLayout::kHookFrame, FakeProcess::kStack + 0x400,
                                        (ThrowLayout::kStaleSlot - ThrowLayout::kEsp) / 4));
    // At the top of the address space readStack refuses the words from 0xfffffff0 on. The search
    // has to end without a frame and not wrap round to low addresses.
    EXPECT_FALSE(core::FindProgramFrame(intact.process.View(), 0xfffffff0u, 0, 0xfffffffcu));
}

TEST(CallerOfHook, ReadsTheHooksFrame) {
    ThrowLayout layout;
    // As if the thrower had called the hook directly (a pure virtual call, through a pointer).
    layout.process.Stack(ThrowLayout::kThrowSlot - 4, ThrowLayout::kThrowerFrame);
    // The frame at 0x22013c consists of the saved ebp written above and, in the next word, the
    // throw's return address that the layout already put there.
    const auto frame = core::CallerOfHook(layout.process.View(), ThrowLayout::kThrowSlot - 4);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->callAddress, ThrowLayout::kThrowReturn - 5);
    // Eight bytes above the frame's address, past the saved ebp and the return address. The call
    // found there still targets kThrow, so the result does not depend on the call leading to the
    // hook.
    EXPECT_EQ(frame->esp, ThrowLayout::kThrowSlot + 4);
    EXPECT_EQ(frame->ebp, ThrowLayout::kThrowerFrame);
    // 0x10 lies below the stack, so the frame can't be read and there is no result.
    EXPECT_FALSE(core::CallerOfHook(layout.process.View(), 0x10));
}

} // namespace
