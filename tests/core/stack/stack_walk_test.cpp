#include "core/stack/stack_walk.h"

#include "tests/core/dwarf/cfi_test_frame.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using core::CfiReg;
using core::FrameSource;
using test_cfi::EhFrame;
using test_cfi::kPcrelSdata4;
using test_cfi::kSection;

constexpr std::uint32_t kStackLow = 0x10000;
constexpr std::uint32_t kStackHigh = 0x20000;

// A process of the tests: the program's code at 0x401000..0x402000 with call-frame
// information, a system module at 0x7b000000 without, and the return addresses that follow
// call instructions.
struct Process {
    core::CfiTable table;
    test_cfi::Memory memory;
    std::set<std::uint32_t> returnAddresses;

    static const core::CfiTable* CfiFor(void* context, std::uint32_t address) {
        auto* process = static_cast<Process*>(context);
        return address >= 0x401000 && address < 0x402000 ? &process->table : nullptr;
    }
    static bool IsReturnAddress(void* context, std::uint32_t address) {
        return static_cast<Process*>(context)->returnAddresses.count(address) != 0;
    }
    static bool Read(void* context, std::uint32_t address, std::uint32_t& value) {
        return test_cfi::Memory::Read(&static_cast<Process*>(context)->memory, address, value);
    }

    struct Frame {
        std::uint32_t eip;
        FrameSource source;
        bool operator==(const Frame&) const = default;
    };

    std::vector<Frame> Walk(std::uint32_t eip, std::uint32_t esp, std::uint32_t ebp,
                            bool* cut = nullptr, std::size_t capacity = core::kMaxStackFrames,
                            std::size_t countBeyond = 0, std::size_t* leftOut = nullptr) {
        core::CfiRegisters regs;
        regs.Set(CfiReg::Eip, eip);
        regs.Set(CfiReg::Esp, esp);
        regs.Set(CfiReg::Ebp, ebp);
        const core::StackWalkCallbacks callbacks{&Read, &CfiFor, &IsReturnAddress, this};
        std::vector<core::StackFrame> frames(capacity);
        const core::StackWalk walk =
            core::WalkStack(regs, kStackLow, kStackHigh, callbacks, frames, countBeyond);
        if (cut != nullptr) {
            *cut = walk.cut;
        }
        if (leftOut != nullptr) {
            *leftOut = walk.leftOut;
        }
        std::vector<Frame> result;
        std::uint32_t lastEsp = 0;
        for (std::size_t i = 0; i < walk.count; ++i) {
            EXPECT_TRUE(i == 0 || frames[i].esp > lastEsp) << i;
            lastEsp = frames[i].esp;
            result.push_back({frames[i].eip, frames[i].source});
        }
        for (const std::uint32_t address : memory.reads) {
            EXPECT_TRUE(address >= kStackLow && address <= kStackHigh - 4) << std::hex << address;
        }
        return result;
    }
};

// The program's functions: 401000 frameless (CFA esp+16 after its prologue), 401100 with a
// frame pointer, 401200 the outermost (its return address undefined), 401300 bad.
Process MakeProcess() {
    Process process;
    EhFrame frame;
    const std::size_t cie = frame.Cie("zR", {kPcrelSdata4});
    frame.Fde(cie, 0x401000, 0x100, {0x43, 0x0e, 16});
    frame.Fde(cie, 0x401100, 0x100, {0x41, 0x0e, 8, 0x85, 2, 0x42, 0x0d, 5});
    frame.Fde(cie, 0x401200, 0x100, {0x07, 8});
    // A bad one: its CFA is the stack pointer itself, so the caller's would not lie above.
    frame.Fde(cie, 0x401300, 0x100, {0x0e, 0});
    static test_pe::Bytes keep;
    keep = frame.Data(); // the table refers to the bytes
    process.table = core::CfiTable::Build(keep, kSection);
    process.returnAddresses = {0x401050, 0x401150, 0x401250, 0x7b001234};
    return process;
}

TEST(WalkStack, TakesEachFramesBestWay) {
    Process process = MakeProcess();
    // 401010 (frameless, esp 0x11000) returns to 401150 (framed: ebp 0x11100), which returns
    // to 401250 (the outermost).
    process.memory.words = {{0x1100c, 0x401150}, {0x11100, 0x11200}, {0x11104, 0x401250}};
    EXPECT_EQ(process.Walk(0x401010, 0x11000, 0x11100),
              (std::vector<Process::Frame>{{0x401010, FrameSource::Context},
                                           {0x401150, FrameSource::Cfi},
                                           {0x401250, FrameSource::Cfi}}));

    // A call through a bad pointer: the return address at [esp] is the caller's, and the frame
    // pointer still the caller's too.
    process.memory.words = {{0x11000, 0x401150}, {0x11100, 0x11200}, {0x11104, 0x401250}};
    EXPECT_EQ(process.Walk(0xdead0000, 0x11000, 0x11100),
              (std::vector<Process::Frame>{{0xdead0000, FrameSource::Context},
                                           {0x401150, FrameSource::StackScan},
                                           {0x401250, FrameSource::Cfi}}));

    // A thread in a system call stub (no frame of its own) called from a system function with
    // a frame pointer, called from the program.
    process.memory.words = {{0x11000, 0x7b001234}, {0x11100, 0x11200}, {0x11104, 0x401250}};
    EXPECT_EQ(process.Walk(0x7b000100, 0x11000, 0x11100),
              (std::vector<Process::Frame>{{0x7b000100, FrameSource::Context},
                                           {0x7b001234, FrameSource::StackScan},
                                           {0x401250, FrameSource::FramePointer}}));

    // Code without call-frame information whose frame pointer is no use: the first word above
    // the stack pointer that is a return address.
    process.memory.words = {{0x11000, 0x5555}, {0x11004, 0x401000}, {0x11008, 0x401250}};
    EXPECT_EQ(process.Walk(0x7b000100, 0x11000, 0),
              (std::vector<Process::Frame>{{0x7b000100, FrameSource::Context},
                                           {0x401250, FrameSource::StackScan}}));
}

TEST(WalkStack, EndsWithoutLoopingOrLeavingTheStack) {
    Process process = MakeProcess();
    struct Case {
        const char* name;
        std::map<std::uint32_t, std::uint32_t> words;
        std::uint32_t ebp;
        std::size_t frames;
    };
    const Case cases[] = {
        // The frame pointer points at itself, then below the stack pointer.
        {"a frame-pointer loop", {{0x11000, 0x11000}, {0x11004, 0x7b009999}}, 0x11000, 2},
        {"a frame pointer below the stack", {}, 0x1000, 1},
        {"a frame pointer at the stack's top", {}, kStackHigh - 4, 1},
        {"a return address of 0", {{0x11000, 0x11100}, {0x11004, 0}}, 0x11000, 1},
        {"an unreadable frame", {}, 0x11000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        process.memory.words = c.words;
        process.memory.reads.clear();
        bool cut = true;
        EXPECT_EQ(process.Walk(0x7b000100, 0x10ff0, c.ebp, &cut).size(), c.frames);
        EXPECT_FALSE(cut);
    }

    // A caller's frame that would not lie above: neither taken nor looped on.
    process.memory.words = {{0x10ffc, 0x401050}};
    process.memory.reads.clear();
    EXPECT_EQ(process.Walk(0x401310, 0x11000, 0).size(), 1u);
}

TEST(WalkStack, StopsAtTheFrameLimitAndSaysSo) {
    Process process = MakeProcess();
    // A frame-pointer chain of 300 frames in the system module.
    for (std::uint32_t i = 0; i < 300; ++i) {
        const std::uint32_t ebp = 0x11000 + 16 * i;
        process.memory.words[ebp] = ebp + 16;
        process.memory.words[ebp + 4] = 0x7b001234;
    }
    process.memory.words[0x11000 + 16 * 299 + 4] = 0;
    bool cut = false;
    EXPECT_EQ(process.Walk(0x7b000100, 0x10ff0, 0x11000, &cut).size(), core::kMaxStackFrames);
    EXPECT_TRUE(cut);
    EXPECT_EQ(process.Walk(0x7b000100, 0x10ff0, 0x11000, &cut, 5).size(), 5u);
    EXPECT_TRUE(cut);
    // Exactly as many frames as the buffer holds: not cut. The chain's last return address
    // (frame 300, 0) ends it.
    EXPECT_EQ(process.Walk(0x7b000100, 0x10ff0, 0x11000 + 16 * 296, &cut, 4).size(), 4u);
    EXPECT_FALSE(cut);
    // The frames past the buffer counted: all 300 of the chain, or up to the bound.
    const struct {
        std::size_t capacity, countBeyond, leftOut;
    } counts[] = {{5, 1000, 295},
                  {core::kMaxStackFrames + 50, 1000, 300 - core::kMaxStackFrames},
                  {5, 10, 10},
                  {5, 0, 0}};
    for (const auto& c : counts) {
        SCOPED_TRACE(c.capacity);
        std::size_t leftOut = 99;
        const std::size_t written =
            process.Walk(0x7b000100, 0x10ff0, 0x11000, &cut, c.capacity, c.countBeyond, &leftOut)
                .size();
        EXPECT_EQ(written, std::min(c.capacity, core::kMaxStackFrames));
        EXPECT_EQ(leftOut, c.leftOut);
        EXPECT_TRUE(cut);
    }
}

} // namespace
