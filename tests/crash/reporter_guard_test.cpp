#include "crash/reporter_guard.h"

#include "win/windows_api.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// What the reporter's exception filter does for its own threads, as a vectored handler so the
// test needs no process-wide filter.
LONG CALLBACK RedirectGuardedFailures(EXCEPTION_POINTERS* info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if (code != EXCEPTION_ACCESS_VIOLATION && code != EXCEPTION_INT_DIVIDE_BY_ZERO) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    return crash::RedirectToGuard(code, info->ContextRecord) ? EXCEPTION_CONTINUE_EXECUTION
                                                             : EXCEPTION_CONTINUE_SEARCH;
}

class ReporterGuard : public ::testing::Test {
protected:
    void SetUp() override { handler_ = ::AddVectoredExceptionHandler(1, RedirectGuardedFailures); }
    void TearDown() override { ::RemoveVectoredExceptionHandler(handler_); }

private:
    void* handler_ = nullptr;
};

volatile int* volatile gNull = nullptr;
volatile int gZero = 0;

TEST_F(ReporterGuard, AFailingStepEndsWithItsCodeAndTheNextStepRuns) {
    volatile int reached = 0; // each store happens, also the one before the fault
    std::uint32_t code = 0;
    auto read = [&] {
        reached = 1;
        reached = *gNull; // faults here
        reached = 2;
    };
    EXPECT_FALSE(crash::RunGuarded(read, code));
    EXPECT_EQ(code, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(reached, 1);

    // The guard is armed again for every step, with the code of its own failure.
    volatile int dividend = 7;
    auto divide = [&] { reached = dividend / gZero; };
    EXPECT_FALSE(crash::RunGuarded(divide, code));
    EXPECT_EQ(code, EXCEPTION_INT_DIVIDE_BY_ZERO);

    code = 0;
    auto fine = [&] { reached = 3; };
    EXPECT_TRUE(crash::RunGuarded(fine, code));
    EXPECT_EQ(reached, 3);
    EXPECT_EQ(code, 0u);
}

TEST_F(ReporterGuard, AFailureDeepInsideTheStepUnwindsToTheGuard) {
    struct Deep {
        static int Recurse(int depth) {
            volatile char pad[256];
            pad[0] = static_cast<char>(depth);
            return depth == 0 ? *gNull : Recurse(depth - 1) + pad[0];
        }
    };
    std::uint32_t code = 0;
    int result = -1;
    auto deep = [&] { result = Deep::Recurse(200); };
    EXPECT_FALSE(crash::RunGuarded(deep, code));
    EXPECT_EQ(result, -1);
    // The stack is usable after the way out: another guarded step runs normally.
    auto again = [&] { result = Deep::Recurse(0) * 0; };
    EXPECT_FALSE(crash::RunGuarded(again, code));
    auto ok = [&] { result = 5; };
    EXPECT_TRUE(crash::RunGuarded(ok, code));
    EXPECT_EQ(result, 5);
}

TEST_F(ReporterGuard, AFailureInsideANestedStepCostsThatStepOnly) {
    // As the header's lines are guarded one by one inside the header's own guard.
    volatile int before = 0, after = 0, innermost = 0;
    std::uint32_t outerCode = 0, innerCode = 0, deepCode = 0;
    bool innerDone = true, deepDone = true;
    auto outer = [&] {
        auto good = [&] { before = 1; };
        crash::RunGuarded(good, innerCode);
        auto failing = [&] {
            auto deeper = [&] { innermost = *gNull; };
            deepDone = crash::RunGuarded(deeper, deepCode);
            innermost = *gNull; // the middle step fails too, after its own inner step did
        };
        innerDone = crash::RunGuarded(failing, innerCode);
        auto next = [&] { after = 1; };
        crash::RunGuarded(next, outerCode);
    };
    EXPECT_TRUE(crash::RunGuarded(outer, outerCode));
    EXPECT_EQ(before, 1);
    EXPECT_FALSE(deepDone);
    EXPECT_EQ(deepCode, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_FALSE(innerDone);
    EXPECT_EQ(innerCode, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(after, 1) << "the step after the failing one still ran";

    // Afterwards the outermost guard still catches, and nothing is left armed.
    auto failing = [&] { innermost = *gNull; };
    EXPECT_FALSE(crash::RunGuarded(failing, outerCode));
    CONTEXT context{};
    EXPECT_FALSE(crash::RedirectToGuard(EXCEPTION_ACCESS_VIOLATION, &context));
}

TEST_F(ReporterGuard, NoGuardOutsideAStep) {
    CONTEXT context{};
    EXPECT_FALSE(crash::RedirectToGuard(EXCEPTION_ACCESS_VIOLATION, &context));
    EXPECT_EQ(context.Eip, 0u);
}

} // namespace
