// The index of inlined calls over arbitrary bytes, read as the .debug_inlined section.
//
// Besides what the sanitizers catch, every run checks what the reader promises whatever the
// bytes: what it read encodes again to bytes that read the same; every address's chain leads
// outward through earlier calls to its end, naming names that exist.
#include "core/dwarf/inline_index.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using fuzz::Check;

void CheckChain(const core::InlineIndex& index, std::uint32_t rva) {
    const std::uint32_t first = index.CallAt(rva);
    Check(first == core::kNoInlineEntry || first < index.Data().calls.size());
    for (std::uint32_t call = first; call != core::kNoInlineEntry;) {
        const core::InlineCall& site = index.Call(call);
        Check(site.name < index.Data().names.size());
        Check(site.outer == core::kNoInlineEntry || site.outer < call);
        call = site.outer;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const core::InlineIndex index = core::InlineIndex::Read(bytes);
    // What was read (nothing, when the bytes do not decode) encodes to bytes that read the same,
    // unless the names are more than the reader allows for the shorter encoding (the input may
    // spend bytes on overlong numbers).
    const std::vector<std::uint8_t> again = core::EncodeInlineIndex(index.Data());
    Check(!again.empty());
    std::size_t decoded = 0;
    for (const core::InlineName& name : index.Data().names) {
        decoded += name.name.size();
    }
    if (decoded <= core::InlineIndex::kMaxExpansion * again.size()) {
        Check(core::InlineIndex::Read(again).Data() == index.Data());
    }
    std::size_t looked = 0;
    for (const core::InlineRun& run : index.Data().runs) {
        if (++looked > 256) {
            break;
        }
        CheckChain(index, run.start);
        CheckChain(index, run.start - 1);
    }
    for (std::size_t i = 0; i + 4 <= size && i < 64; i += 4) {
        CheckChain(index,
                   static_cast<std::uint32_t>(data[i] | data[i + 1] << 8 | data[i + 2] << 16 |
                                              static_cast<std::uint32_t>(data[i + 3]) << 24));
    }
    return 0;
}
