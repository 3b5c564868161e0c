#include "crash/report/failing_stack.h"

#include "crash/reporter_guard.h"

namespace crash {

void FailingStack::Walk(const CapturedFailure& failure) {
    std::array<std::uint32_t, kMaxFrames> walked{};
    const std::size_t walkedCount = WalkStack(failure.context, failure.stackBase, walked, &leftOut);
    for (std::size_t i = 0; i < walkedCount; ++i) {
        DWORD base = 0;
        const bool known = win::ModuleOf(walked[i], base, modules[i]);
        frames[i] = walked[i];
        locations[i] = {known ? std::u16string_view(modules[i].data()) : std::u16string_view(),
                        known ? walked[i] - base : walked[i]};
        // Counted frame by frame: a list that changes under the walk costs only the rest.
        count = i + 1;
    }
}

core::CallstackCrcText FailingStack::Crc(const CapturedFailure& failure) const {
    if (count > 0) {
        return core::CallstackCrcValue(
            locations[0], std::span<const core::CodeLocation>(locations.data() + 1, count - 1));
    }
    DWORD base = 0;
    std::array<char16_t, win::kModuleNameSize> name{};
    std::uint32_t code = 0;
    auto locate = [&] { win::ModuleOf(failure.address, base, name); };
    RunGuarded(locate, code);
    const core::CodeLocation location{name.data(),
                                      name[0] != 0 ? failure.address - base : failure.address};
    return core::CallstackCrcValue(location, {});
}

} // namespace crash
