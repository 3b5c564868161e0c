#include "crash/report/section_writers.h"

#include "crash/report/disassembly_section.h"

#include <algorithm>

namespace crash {

void WriteFailingThreadSection(const SectionInput& input, core::TextWriter& body) {
    WriteFrames(body, input.failingStack.Frames(), input.style, input.failingStack.leftOut);
}

void WriteMainThreadSection(const SectionInput& input, core::TextWriter& body) {
    WriteThreadStack(body, input.mainThread, input.mainStackBase, input.style);
}

void WriteOtherThreadSection(const SectionInput& input, core::TextWriter& body) {
    WriteThreadStackOf(body, input.threadId, input.style);
    if (input.threadsLeftOut > 0) {
        core::AppendThreadsLeftOutLine(body, input.threadsLeftOut);
    }
}

void WritePluginSection(const SectionInput& input, core::TextWriter& body) {
    const std::size_t size = input.plugin->routine(input.body);
    body.Clear();
    body.Append(std::string_view(input.body.data(), std::min(size, input.body.size())));
}

void WriteRegistersSection(const SectionInput& input, core::TextWriter& body) {
    const CONTEXT& c = input.failure.context;
    core::AppendRegisterBlock(body,
                              {c.Eax, c.Ebx, c.Ecx, c.Edx, c.Esi, c.Edi, c.Eip, c.Esp, c.Ebp});
    const std::optional<core::ProgramFrame>& frame = input.programFrame;
    if (!frame) {
        return;
    }
    if (frame->inFailureRoutine) {
        body.Append(frame->fitsFrameChain
                        ? ">> no frame of the program called the run-time: eip, esp and ebp are "
                          "its outermost failure routine's, at its call of the next one; the other "
                          "registers were captured deeper, in the crash reporter"
                        : ">> no frame of the program called the run-time: eip and esp are its "
                          "outermost failure routine's, at its call of the next one as found on "
                          "the stack, ebp the next frame pointer above it; the other registers "
                          "were captured deeper, in the crash reporter");
        return;
    }
    body.Append(frame->fitsFrameChain
                    ? ">> eip, esp and ebp are the program's, at its call of the run-time's "
                      "failure routine; the other registers were captured deeper, in the crash "
                      "reporter"
                    : ">> eip and esp are the program's, at its call of the run-time's failure "
                      "routine as found on the stack, ebp the next frame pointer above it; the "
                      "other registers were captured deeper, in the crash reporter");
}

void WriteStackDumpSection(const SectionInput& input, core::TextWriter& body) {
    StackBounds bounds{};
    if (!StackRange(input.failure.context.Esp, input.failure.stackBase, bounds)) {
        body.Append(">> the stack pointer lies outside the thread's stack\r\n");
        return;
    }
    std::array<std::uint8_t, core::kStackDumpLines * core::kStackDumpBytesPerLine> bytes{};
    const std::size_t size = std::min<std::size_t>(bytes.size(), bounds.high - bounds.low);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = *reinterpret_cast<const volatile std::uint8_t*>(bounds.low + i);
    }
    core::AppendStackDump(body, bounds.low, std::span<const std::uint8_t>(bytes.data(), size));
}

void WriteDisassemblingSection(const SectionInput& input, core::TextWriter& body) {
    WriteDisassemblySection(body, input.failure.address, input.style.withSymbols);
}

} // namespace crash
