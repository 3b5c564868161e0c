#include "core/stack/program_frame.h"

#include "core/byte_reader.h"

#include <array>

namespace core {
namespace {

// The length of a `call r/m32` (FF /2) whose ModRM and SIB bytes are given; 0 for another
// instruction.
std::size_t IndirectCallLength(std::uint8_t modrm, std::uint8_t sib) {
    if ((modrm >> 3 & 7) != 2) {
        return 0;
    }
    const unsigned mod = modrm >> 6, rm = modrm & 7;
    switch (mod) {
    case 0:
        if (rm == 5) {
            return 6;
        }
        return rm == 4 ? ((sib & 7) == 5 ? 7 : 3) : 2;
    case 1:
        return rm == 4 ? 4 : 3;
    case 2:
        return rm == 4 ? 7 : 6;
    default:
        return 2;
    }
}

bool ReadWord(const ProcessView& process, std::uint32_t address, std::uint32_t& value) {
    std::array<std::uint8_t, 4> bytes{};
    if (!process.readImage(process.context, address, bytes)) {
        return false;
    }
    value = U32At(bytes, 0);
    return true;
}

// The call before `returnAddress`, read from the image (fewer bytes near a module's start).
CallSite ReadCallBefore(const ProcessView& process, std::uint32_t returnAddress) {
    std::array<std::uint8_t, kMaxCallLength> bytes{};
    for (std::uint32_t length = kMaxCallLength; length >= 2 && length <= returnAddress; --length) {
        const std::span<std::uint8_t> before(bytes.data(), length);
        if (process.readImage(process.context, returnAddress - length, before)) {
            return CallBefore(returnAddress, before);
        }
    }
    return {};
}

// Where a call really goes: through its pointer, and through an import thunk (jmp [slot]) or a
// jump stub (jmp rel32) at its target. 0 when it cannot be told.
std::uint32_t Destination(const ProcessView& process, const CallSite& call, bool followThunk) {
    std::uint32_t target = call.target;
    if (call.kind == CallSite::Kind::Memory && !ReadWord(process, call.target, target)) {
        return 0;
    }
    if (call.kind != CallSite::Kind::Direct && call.kind != CallSite::Kind::Memory) {
        return 0;
    }
    std::array<std::uint8_t, 6> jump{};
    if (followThunk && process.readImage(process.context, target, jump)) {
        if (jump[0] == 0xff && jump[1] == 0x25) {
            std::uint32_t pointer = 0;
            if (ReadWord(process, U32At(jump, 2), pointer)) {
                return pointer;
            }
        } else if (jump[0] == 0xe9) {
            return target + 5 + U32At(jump, 1);
        }
    }
    return target;
}

// Whether the call calls a failure routine, directly or through a thunk: an import thunk is
// named after what it imports ("abort"), or leads into the C run-time's DLL.
bool CallsFailureRoutine(const ProcessView& process, const CallSite& call) {
    std::uint32_t start = 0;
    const std::uint32_t direct = Destination(process, call, false);
    if (direct == 0) {
        return false;
    }
    if (process.roleOf(process.context, direct, start) == CodeRole::FailureRoutine) {
        return true;
    }
    const std::uint32_t through = Destination(process, call, true);
    return through != direct &&
           process.roleOf(process.context, through, start) == CodeRole::FailureRoutine;
}

// Whether the return address at `slot` + 4 of frame pointer `frame` follows a call of the
// function that starts at `functionStart` (or a call whose target cannot be told).
bool FrameCalls(const ProcessView& process, std::uint32_t frame, std::uint32_t functionStart) {
    std::uint32_t returnAddress = 0;
    if (functionStart == 0 || !process.readStack(process.context, frame + 4, returnAddress)) {
        return false;
    }
    const CallSite call = ReadCallBefore(process, returnAddress);
    switch (call.kind) {
    case CallSite::Kind::None:
        return false;
    case CallSite::Kind::Indirect:
        return true;
    case CallSite::Kind::Direct:
    case CallSite::Kind::Memory:
        return Destination(process, call, false) == functionStart ||
               Destination(process, call, true) == functionStart;
    }
    return false;
}

// The frame pointers of the chain from `ebp`, innermost first, strictly increasing.
struct FrameChain {
    std::array<std::uint32_t, 256> frames{};
    std::size_t count = 0;

    FrameChain(const ProcessView& process, std::uint32_t ebp, std::uint32_t low,
               std::uint32_t high) {
        while (count < frames.size() && ebp % 4 == 0 && ebp >= low && high >= 8 &&
               ebp <= high - 8 && (count == 0 || ebp > frames[count - 1])) {
            frames[count++] = ebp;
            if (!process.readStack(process.context, ebp, ebp)) {
                break;
            }
        }
    }

    // The first frame pointer above `address`, or 0.
    std::uint32_t Above(std::uint32_t address) const {
        for (std::size_t i = 0; i < count; ++i) {
            if (frames[i] > address) {
                return frames[i];
            }
        }
        return 0;
    }
};

// The functions of the failure routines' frames met so far on the way up the stack (0 for code
// whose functions are not known, as in the C run-time's DLL). A left-over return address calls
// a function that is not among them, so it cannot pass for the frame of the routine that called
// them.
struct FailureCallees {
    std::array<std::uint32_t, 64> starts{};
    std::size_t count = 0;

    void Add(std::uint32_t start) {
        if (count < starts.size() && !Holds(start)) {
            starts[count++] = start;
        }
    }
    bool Holds(std::uint32_t start) const {
        for (std::size_t i = 0; i < count; ++i) {
            if (starts[i] == start) {
                return true;
            }
        }
        return false;
    }
    // Whether `call` goes to one of them, directly or through a thunk.
    bool CalledBy(const ProcessView& process, const CallSite& call) const {
        for (const bool followThunk : {false, true}) {
            std::uint32_t start = 0;
            const std::uint32_t target = Destination(process, call, followThunk);
            if (target != 0 &&
                process.roleOf(process.context, target, start) == CodeRole::FailureRoutine &&
                Holds(start)) {
                return true;
            }
        }
        return false;
    }
};

// The frame whose return address is at `slot`, with the frame pointer that belongs to it if the
// chain has one there.
ProgramFrame FrameAt(const ProcessView& process, const FrameChain& chain, const CallSite& call,
                     std::uint32_t returnAddress, std::uint32_t slot, std::uint32_t functionStart) {
    ProgramFrame frame{call.address, returnAddress, slot, slot + 4, 0, false, false};
    frame.ebp = chain.Above(slot); // without the chain's support, the best there is
    if (frame.ebp != 0 && FrameCalls(process, frame.ebp, functionStart)) {
        frame.ebpKnown = true;
        frame.fitsFrameChain = true;
    }
    return frame;
}

} // namespace

CallSite CallBefore(std::uint32_t returnAddress, std::span<const std::uint8_t> before) noexcept {
    const std::size_t size = before.size();
    // The direct call is by far the most common; a byte pattern that also reads as a shorter
    // call inside its displacement is that call.
    if (size >= 5 && before[size - 5] == 0xe8) {
        return {CallSite::Kind::Direct, returnAddress - 5, returnAddress + U32At(before, size - 4)};
    }
    for (std::size_t length = 2; length <= kMaxCallLength && length <= size; ++length) {
        const std::size_t at = size - length;
        if (before[at] != 0xff) {
            continue;
        }
        const std::uint8_t modrm = before[at + 1];
        const std::uint8_t sib = length > 2 ? before[at + 2] : 0;
        if (IndirectCallLength(modrm, sib) != length) {
            continue;
        }
        if (modrm == 0x15) {
            return {CallSite::Kind::Memory, returnAddress - 6, U32At(before, at + 2)};
        }
        return {CallSite::Kind::Indirect, returnAddress - static_cast<std::uint32_t>(length), 0};
    }
    return {};
}

bool IsFailureRoutineSymbol(std::string_view name) noexcept {
    constexpr std::string_view kPrefixes[] = {
        "__ZN5crash",         // the crash reporter
        "___cxa_",            // throw, rethrow, pure virtual, bad cast, ...
        "__Unwind_",          // the unwinder
        "___gxx_personality", // and the run-time's routines that it calls for each frame
        "___gcc_personality",
        "__ZSt9terminatev",   // std::terminate
        "__ZSt10unexpectedv", // std::unexpected
        "__ZN10__cxxabiv1",   // the terminate and unexpected handlers' callers
        "__ZN9__gnu_cxx27__verbose_terminate_handler",
        "__ZSt17rethrow_exception",
        "__Znwj",
        "__Znaj", // operator new and new[], which throw std::bad_alloc
        "_abort",
        "_raise",
        "__invalid_parameter",
    };
    for (const std::string_view prefix : kPrefixes) {
        if (name.starts_with(prefix)) {
            // Only whole names, or a clone of one (".cold"), for the C names.
            const bool cName = prefix[1] != '_';
            if (!cName || name.size() == prefix.size() || name[prefix.size()] == '.') {
                return true;
            }
        }
    }
    // std::__throw_bad_alloc() and its siblings: "__ZSt" + a length + "__throw_".
    if (name.starts_with("__ZSt")) {
        std::size_t at = 5;
        while (at < name.size() && name[at] >= '0' && name[at] <= '9') {
            ++at;
        }
        return at > 5 && name.substr(at).starts_with("__throw_");
    }
    return false;
}

std::optional<ProgramFrame> FindProgramFrame(const ProcessView& process, std::uint32_t esp,
                                             std::uint32_t ebp, std::uint32_t stackHigh,
                                             std::size_t maxWords) noexcept {
    const std::uint32_t low = (esp + 3) & ~std::uint32_t{3};
    const FrameChain chain(process, ebp, low, stackHigh);
    std::optional<ProgramFrame> guess;
    // Without any program frame: the outermost failure routine, the one that called the others.
    FailureCallees callees;
    std::optional<ProgramFrame> outermost;
    std::uint32_t slot = low;
    for (std::size_t i = 0; i < maxWords && stackHigh >= 4 && slot <= stackHigh - 4;
         ++i, slot += 4) {
        std::uint32_t returnAddress = 0, functionStart = 0;
        if (!process.readStack(process.context, slot, returnAddress) || returnAddress == 0) {
            continue;
        }
        // The role of the call's own last byte: a call that ends its function, of a routine that
        // never returns (std::terminate's own), returns to the first byte of the next function.
        const CodeRole role = process.roleOf(process.context, returnAddress - 1, functionStart);
        if (role == CodeRole::NotCode) {
            continue;
        }
        const CallSite call = ReadCallBefore(process, returnAddress);
        if (call.kind == CallSite::Kind::None) {
            continue;
        }
        if (role == CodeRole::FailureRoutine) {
            // The innermost one called the reporter's hook. Past it, a frame counts only if its
            // call goes to a routine met below; a call through a pointer tells nothing of where
            // it went, so its routine is only met (if live, the frame above calls it).
            const bool innermost = callees.count == 0;
            const bool indirect = call.kind == CallSite::Kind::Indirect;
            if (innermost || (!indirect && callees.CalledBy(process, call))) {
                outermost = FrameAt(process, chain, call, returnAddress, slot, functionStart);
                outermost->inFailureRoutine = true;
                callees.Add(functionStart);
            } else if (indirect) {
                callees.Add(functionStart);
            }
            continue;
        }
        if (call.kind == CallSite::Kind::Indirect || !CallsFailureRoutine(process, call)) {
            continue;
        }
        const ProgramFrame frame =
            FrameAt(process, chain, call, returnAddress, slot, functionStart);
        if (frame.fitsFrameChain) {
            return frame;
        }
        if (!guess) {
            guess = frame;
        }
    }
    return guess ? guess : outermost;
}

std::optional<ProgramFrame> CallerOfHook(const ProcessView& process,
                                         std::uint32_t hookFrame) noexcept {
    std::uint32_t savedEbp = 0, returnAddress = 0;
    if (!process.readStack(process.context, hookFrame, savedEbp) ||
        !process.readStack(process.context, hookFrame + 4, returnAddress)) {
        return std::nullopt;
    }
    const CallSite call = ReadCallBefore(process, returnAddress);
    ProgramFrame frame;
    frame.callAddress = call.kind != CallSite::Kind::None ? call.address : returnAddress;
    frame.returnAddress = returnAddress;
    frame.returnSlot = hookFrame + 4;
    frame.esp = hookFrame + 8;
    frame.ebp = savedEbp;
    frame.ebpKnown = true;
    frame.fitsFrameChain = true;
    return frame;
}

} // namespace core
