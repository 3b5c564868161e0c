#include "core/stack/stack_walk.h"

#include <algorithm>

namespace core {
namespace {

// Runs on the failing thread: everything lives on the stack, and memory is read only through
// the caller's reader, only inside the walked stack.
class Walker {
public:
    Walker(const StackWalkCallbacks& callbacks, std::uint32_t stackLow,
           std::uint32_t stackHigh) noexcept
        : callbacks_(callbacks), low_(stackLow), high_(stackHigh) {}

    // The caller of the frame in `regs`; false when no way finds one or the stack ends.
    bool Step(const CfiRegisters& regs, bool first, bool eipIsReturnAddress, CfiRegisters& next,
              FrameSource& source) const noexcept {
        const std::uint32_t eip = regs.Get(CfiReg::Eip);
        const std::uint32_t lookup = eipIsReturnAddress ? eip - 1 : eip;
        const CfiTable* table =
            callbacks_.cfiFor != nullptr ? callbacks_.cfiFor(callbacks_.context, lookup) : nullptr;
        if (table != nullptr) {
            next = regs;
            const CfiStep step = UnwindByCfi(*table, next, eipIsReturnAddress, &ReadStack,
                                             const_cast<Walker*>(this));
            if (step == CfiStep::Outermost) {
                return false;
            }
            if (step == CfiStep::Unwound && Plausible(regs, next)) {
                source = FrameSource::Cfi;
                return next.Get(CfiReg::Eip) != 0;
            }
        }
        // Code without call-frame information may not have set up a frame of its own (a call
        // through a bad pointer, a system call stub): the word at the stack pointer is then
        // its return address, and the frame pointer still its caller's.
        if (first && Scan(regs, 1, next)) {
            source = FrameSource::StackScan;
            return true;
        }
        if (FramePointer(regs, next)) {
            source = FrameSource::FramePointer;
            return next.Get(CfiReg::Eip) != 0;
        }
        if (Scan(regs, kStackScanWords, next)) {
            source = FrameSource::StackScan;
            return true;
        }
        return false;
    }

private:
    static bool ReadStack(void* self, std::uint32_t address, std::uint32_t& value) noexcept {
        const auto* walker = static_cast<const Walker*>(self);
        return walker->Readable(address) &&
               walker->callbacks_.read(walker->callbacks_.context, address, value);
    }

    bool Readable(std::uint32_t address) const noexcept {
        return callbacks_.read != nullptr && high_ >= 4 && address >= low_ && address <= high_ - 4;
    }

    bool Read(std::uint32_t address, std::uint32_t& value) const noexcept {
        return ReadStack(const_cast<Walker*>(this), address, value);
    }

    // A caller's frame lies above its callee's, inside the stack.
    bool Plausible(const CfiRegisters& callee, const CfiRegisters& caller) const noexcept {
        return caller.Has(CfiReg::Eip) && caller.Has(CfiReg::Esp) &&
               caller.Get(CfiReg::Esp) > callee.Get(CfiReg::Esp) &&
               caller.Get(CfiReg::Esp) <= high_;
    }

    // The registers a frame-pointer or scanned step cannot recover.
    static void ForgetScratch(CfiRegisters& regs) noexcept {
        for (const CfiReg reg :
             {CfiReg::Eax, CfiReg::Ecx, CfiReg::Edx, CfiReg::Ebx, CfiReg::Esi, CfiReg::Edi}) {
            regs.known &= ~(1u << static_cast<unsigned>(reg));
        }
    }

    bool FramePointer(const CfiRegisters& regs, CfiRegisters& next) const noexcept {
        const std::uint32_t ebp = regs.Get(CfiReg::Ebp);
        std::uint32_t saved = 0;
        std::uint32_t returnAddress = 0;
        if (!regs.Has(CfiReg::Ebp) || ebp % 4 != 0 || ebp < regs.Get(CfiReg::Esp) ||
            !Read(ebp, saved) || !Read(ebp + 4, returnAddress)) {
            return false;
        }
        next = regs;
        ForgetScratch(next);
        next.Set(CfiReg::Ebp, saved);
        next.Set(CfiReg::Eip, returnAddress);
        next.Set(CfiReg::Esp, ebp + 8);
        return Plausible(regs, next);
    }

    // The first of `words` words from the stack pointer up that is a return address; ebp stays
    // (a function without a frame leaves its caller's).
    bool Scan(const CfiRegisters& regs, std::size_t words, CfiRegisters& next) const noexcept {
        if (callbacks_.isReturnAddress == nullptr) {
            return false;
        }
        std::uint32_t address = regs.Get(CfiReg::Esp);
        for (std::size_t i = 0; i < words && Readable(address); ++i, address += 4) {
            std::uint32_t value = 0;
            if (!Read(address, value)) {
                return false;
            }
            if (value != 0 && callbacks_.isReturnAddress(callbacks_.context, value)) {
                next = regs;
                ForgetScratch(next);
                next.Set(CfiReg::Eip, value);
                next.Set(CfiReg::Esp, address + 4);
                return true;
            }
        }
        return false;
    }

    const StackWalkCallbacks& callbacks_;
    std::uint32_t low_;
    std::uint32_t high_;
};

} // namespace

StackWalk WalkStack(const CfiRegisters& start, std::uint32_t stackLow, std::uint32_t stackHigh,
                    const StackWalkCallbacks& callbacks, std::span<StackFrame> out,
                    std::size_t countBeyond) noexcept {
    StackWalk walk;
    const std::size_t limit = std::min(out.size(), kMaxStackFrames);
    if (limit == 0 || !start.Has(CfiReg::Eip) || !start.Has(CfiReg::Esp)) {
        return walk;
    }
    const Walker walker(callbacks, stackLow, stackHigh);
    CfiRegisters regs = start;
    out[walk.count++] = {regs.Get(CfiReg::Eip), regs.Get(CfiReg::Esp), FrameSource::Context};
    // Each step raises esp, so at most limit + countBeyond steps are taken.
    for (bool first = true;; first = false) {
        CfiRegisters next;
        FrameSource source = FrameSource::Context;
        if (!walker.Step(regs, first, !first, next, source)) {
            break;
        }
        if (walk.count == limit) {
            walk.cut = true;
            if (walk.leftOut == countBeyond) {
                break;
            }
            ++walk.leftOut;
        } else {
            out[walk.count++] = {next.Get(CfiReg::Eip), next.Get(CfiReg::Esp), source};
        }
        regs = next;
    }
    return walk;
}

} // namespace core
