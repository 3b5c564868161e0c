#include "win/thread_context.h"

#include <gtest/gtest.h>

namespace {

// Each register of the context lands in its own place, known; a swap would unwind the first
// frame from another register's value.
TEST(ThreadContext, EveryGeneralRegisterInItsPlace) {
    CONTEXT context{};
    context.Eax = 0x1000;
    context.Ecx = 0x1001;
    context.Edx = 0x1002;
    context.Ebx = 0x1003;
    context.Esp = 0x1004;
    context.Ebp = 0x1005;
    context.Esi = 0x1006;
    context.Edi = 0x1007;
    context.Eip = 0x1008;
    const core::CfiRegisters regs = win::CfiRegistersOf(context);
    // CfiReg's order is DWARF's numbering: eax, ecx, edx, ebx, esp, ebp, esi, edi, eip.
    for (std::size_t i = 0; i < core::kCfiRegCount; ++i) {
        SCOPED_TRACE(i);
        const auto reg = static_cast<core::CfiReg>(i);
        EXPECT_TRUE(regs.Has(reg));
        EXPECT_EQ(regs.Get(reg), 0x1000 + i);
    }
}

} // namespace
