// Finding where the program itself failed when the failure is reported by the run-time (a C++
// exception that nothing catches, std::terminate, abort, exhausted memory in operator new, an
// invalid parameter): the failing thread is then deep inside the run-time's throw, unwind,
// terminate and abort routines and the crash reporter's own hooks, and the frame that matters
// is the program's call of the first of those routines.
//
// The run-time's routines are built without frame pointers, so the frame chain skips the very
// function that threw. The search therefore reads the stack word by word upward from the
// captured stack pointer and takes the first word that is a return address into the program,
// right after a call of a failure routine. A word left over from an earlier call can look like
// that too, so a candidate must also fit the frame chain: the first frame pointer above it must
// be its function's own, whose return address follows a call of that very function. A thread
// can also start straight on a run-time routine that fails, with no frame of the program below
// it: the frame that matters is then the outermost failure routine's. Allocates nothing and
// reads only through the given callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace core {

// A call instruction that ends right before a return address.
struct CallSite {
    enum class Kind {
        None,     // no call ends there
        Direct,   // call rel32: `target` is the called address
        Memory,   // call [disp32]: `target` is the address of the pointer called through
        Indirect, // through a register or a computed address: the target is not known
    };
    Kind kind = Kind::None;
    std::uint32_t address = 0; // the call instruction's own address
    std::uint32_t target = 0;
};

// The longest call instruction CallBefore recognises.
inline constexpr std::size_t kMaxCallLength = 7;

// The call that ends at `returnAddress`, given the bytes in front of it: `before` ends at
// returnAddress - 1 (it may be shorter than kMaxCallLength near a module's start).
CallSite CallBefore(std::uint32_t returnAddress, std::span<const std::uint8_t> before) noexcept;

// What the code at an address belongs to, as far as the search needs to know.
enum class CodeRole {
    NotCode,       // no module's code, or unreadable
    Program,       // the program's own code
    FailureRoutine // the crash reporter, the run-time's throw, unwind, terminate and abort
                   // routines, operator new, or the C run-time library's DLL
};

// The failing process as the search sees it; every callback returns false (or NotCode) for
// what it cannot read.
struct ProcessView {
    void* context = nullptr;
    // A word of the failing thread's stack.
    bool (*readStack)(void* context, std::uint32_t address, std::uint32_t& value) = nullptr;
    // Bytes of a loaded module (code, or a pointer in its import table).
    bool (*readImage)(void* context, std::uint32_t address, std::span<std::uint8_t> out) = nullptr;
    // The role of the code at `address`, and the start of its function when known (0 if not).
    CodeRole (*roleOf)(void* context, std::uint32_t address,
                       std::uint32_t& functionStart) = nullptr;
};

// Whether a function symbol, as the COFF table stores it (mangled, with the leading
// underscore of i386), is one of the routines that a failure passes through before the crash
// reporter sees it: the reporter's own (namespace crash), the C++ run-time's throw, rethrow,
// unwind, personality and terminate routines and its std::__throw_ helpers, operator new, and
// the import thunks of abort and raise.
bool IsFailureRoutineSymbol(std::string_view name) noexcept;

// The program's frame that called the failure routine (or, where no frame of the program did,
// the outermost failure routine's frame).
struct ProgramFrame {
    std::uint32_t callAddress = 0;   // the call of the failure routine
    std::uint32_t returnAddress = 0; // where that call returns to
    std::uint32_t returnSlot = 0;    // the stack address that holds the return address
    std::uint32_t esp = 0;           // the frame's stack pointer at the call (returnSlot + 4)
    std::uint32_t ebp = 0;           // the frame's frame pointer, when `ebpKnown`
    bool ebpKnown = false;
    bool fitsFrameChain = false; // false: the best guess, without the frame chain's support
    // The frame is a failure routine's: no frame of the program called the run-time (a thread
    // that starts on a run-time routine that throws or aborts).
    bool inFailureRoutine = false;
};

// Searches the stack [esp, stackHigh) of the failing thread, whose frame pointer was `ebp`
// where the failure was captured, for the program's frame that called a failure routine. At
// most `maxWords` words are read. Without one, the outermost failure routine's frame: the
// routines' frames are followed up the stack as far as each one's call goes to a routine
// further down (a left-over return address calls none of them). Nothing when no word
// qualifies.
std::optional<ProgramFrame> FindProgramFrame(const ProcessView& process, std::uint32_t esp,
                                             std::uint32_t ebp, std::uint32_t stackHigh,
                                             std::size_t maxWords = 64 * 1024) noexcept;

// The program's frame known from a hook that the program called directly (a pure virtual call
// lands in one): the hook's own frame pointer `hookFrame`, read as a frame-pointer function
// lays it out.
std::optional<ProgramFrame> CallerOfHook(const ProcessView& process,
                                         std::uint32_t hookFrame) noexcept;

} // namespace core
