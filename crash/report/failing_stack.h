// The failing thread's call stack, walked first of all: its frames with their modules, for its
// section and for the "callstack crc", which names the failure wherever it is saved again.
#pragma once

#include "core/report/bug_report_format.h"
#include "crash/captured_failure.h"
#include "crash/report/thread_stacks.h"
#include "win/loaded_modules.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace crash {

struct FailingStack {
    std::array<std::uint32_t, kMaxFrames> frames{};
    std::array<std::array<char16_t, win::kModuleNameSize>, kMaxFrames> modules{};
    std::array<core::CodeLocation, kMaxFrames> locations{};
    std::size_t count = 0;   // the frames read, also where the walk was cut short
    std::size_t leftOut = 0; // how many more the walk found

    // Walks the stack of the failure's context. Reads only the stack and the loader's list: no
    // lock, no allocation.
    void Walk(const CapturedFailure& failure);

    // The "callstack crc" of the frames as far as they were read; without any, of the failure
    // address alone.
    core::CallstackCrcText Crc(const CapturedFailure& failure) const;

    std::span<const std::uint32_t> Frames() const { return {frames.data(), count}; }
};

} // namespace crash
