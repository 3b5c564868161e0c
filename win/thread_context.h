// A thread's registers as the system gives them (GetThreadContext, an exception's record), in
// the form the core's stack walk starts from.
#pragma once

#include "core/dwarf/dwarf_cfi.h"
#include "win/windows_api.h"

namespace win {

// All the general registers, each known: the first frame's call-frame rules may take any.
inline core::CfiRegisters CfiRegistersOf(const CONTEXT& context) noexcept {
    core::CfiRegisters regs;
    regs.Set(core::CfiReg::Eip, context.Eip);
    regs.Set(core::CfiReg::Esp, context.Esp);
    regs.Set(core::CfiReg::Ebp, context.Ebp);
    regs.Set(core::CfiReg::Eax, context.Eax);
    regs.Set(core::CfiReg::Ebx, context.Ebx);
    regs.Set(core::CfiReg::Ecx, context.Ecx);
    regs.Set(core::CfiReg::Edx, context.Edx);
    regs.Set(core::CfiReg::Esi, context.Esi);
    regs.Set(core::CfiReg::Edi, context.Edi);
    return regs;
}

} // namespace win
