#include "core/dwarf/inline_index.h"

#include "core/byte_reader.h"
#include "core/byte_writer.h"

#include <algorithm>

namespace core {
namespace {

constexpr std::uint8_t kMagic[4] = {'I', 'N', 'L', 1};

std::uint64_t Plus1(std::uint32_t value) {
    return value == kNoInlineEntry ? 0 : std::uint64_t{value} + 1;
}

// A number written as value + 1, 0 standing for none.
std::uint32_t Minus1(std::uint64_t value, bool& ok) {
    if (value == 0) {
        return kNoInlineEntry;
    }
    if (value - 1 >= kNoInlineEntry) {
        ok = false;
        return kNoInlineEntry;
    }
    return static_cast<std::uint32_t>(value - 1);
}

std::uint32_t Number(std::uint64_t value, bool& ok) {
    if (value > UINT32_MAX) {
        ok = false;
        return 0;
    }
    return static_cast<std::uint32_t>(value);
}

bool Decode(std::span<const std::uint8_t> bytes, InlineIndexData& data) {
    ByteReader reader(bytes);
    for (const std::uint8_t expected : kMagic) {
        if (reader.U8() != expected) {
            return false;
        }
    }
    bool ok = true;
    // Every entry takes at least one byte, so no count may exceed what is left.
    const auto count = [&] {
        const std::uint64_t value = reader.Uleb();
        if (value > reader.Remaining()) {
            ok = false;
            return std::size_t{0};
        }
        return static_cast<std::size_t>(value);
    };

    const std::size_t nameCount = count();
    data.names.resize(nameCount);
    std::size_t decoded = 0;
    const std::size_t budget = InlineIndex::kMaxExpansion * bytes.size();
    for (std::size_t i = 0; i < nameCount && ok && reader.Ok(); ++i) {
        const std::uint64_t shared = reader.Uleb();
        const std::uint64_t rest = reader.Uleb();
        const std::string_view previous = i > 0 ? data.names[i - 1].name : std::string_view();
        const auto tail = reader.Bytes(rest);
        if (!reader.Ok() || shared > previous.size() || shared + rest > budget - decoded) {
            return false;
        }
        InlineName& name = data.names[i];
        name.name.reserve(static_cast<std::size_t>(shared + rest));
        name.name.assign(previous.substr(0, static_cast<std::size_t>(shared)));
        name.name.append(reinterpret_cast<const char*>(tail.data()), tail.size());
        decoded += name.name.size();
        name.declFile = Minus1(reader.Uleb(), ok);
        name.declLine = Number(reader.Uleb(), ok);
    }

    const std::size_t callCount = ok && reader.Ok() ? count() : 0;
    data.calls.resize(callCount);
    for (std::size_t i = 0; i < callCount && ok && reader.Ok(); ++i) {
        InlineCall& call = data.calls[i];
        const std::uint64_t name = reader.Uleb();
        const std::uint64_t back = reader.Uleb();
        if (name >= nameCount || back > i) {
            return false;
        }
        call.name = static_cast<std::uint32_t>(name);
        call.outer = back == 0 ? kNoInlineEntry : static_cast<std::uint32_t>(i - back);
        call.callFile = Minus1(reader.Uleb(), ok);
        call.callLine = Number(reader.Uleb(), ok);
    }

    const std::size_t runCount = ok && reader.Ok() ? count() : 0;
    data.runs.resize(runCount);
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < runCount && ok && reader.Ok(); ++i) {
        const std::uint64_t delta = reader.Uleb();
        if ((i > 0 && delta == 0) || delta > UINT32_MAX - start) {
            return false;
        }
        start += delta;
        const std::uint32_t call = Minus1(reader.Uleb(), ok);
        if (call != kNoInlineEntry && call >= callCount) {
            return false;
        }
        data.runs[i] = {static_cast<std::uint32_t>(start), call};
    }
    return ok && reader.Ok();
}

} // namespace

std::vector<std::uint8_t> EncodeInlineIndex(const InlineIndexData& data) {
    std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
    AppendUleb(out, data.names.size());
    std::string_view previous;
    for (const InlineName& name : data.names) {
        const auto mismatch =
            std::mismatch(previous.begin(), previous.end(), name.name.begin(), name.name.end());
        const auto shared = static_cast<std::size_t>(mismatch.first - previous.begin());
        AppendUleb(out, shared);
        AppendUleb(out, name.name.size() - shared);
        AppendBytes(out, std::string_view(name.name).substr(shared));
        AppendUleb(out, Plus1(name.declFile));
        AppendUleb(out, name.declLine);
        previous = name.name;
    }
    AppendUleb(out, data.calls.size());
    for (std::size_t i = 0; i < data.calls.size(); ++i) {
        const InlineCall& call = data.calls[i];
        if (call.name >= data.names.size() || (call.outer != kNoInlineEntry && call.outer >= i)) {
            return {};
        }
        AppendUleb(out, call.name);
        AppendUleb(out, call.outer == kNoInlineEntry ? 0 : i - call.outer);
        AppendUleb(out, Plus1(call.callFile));
        AppendUleb(out, call.callLine);
    }
    AppendUleb(out, data.runs.size());
    std::uint32_t start = 0;
    for (std::size_t i = 0; i < data.runs.size(); ++i) {
        const InlineRun& run = data.runs[i];
        if ((i > 0 && run.start <= start) ||
            (run.call != kNoInlineEntry && run.call >= data.calls.size())) {
            return {};
        }
        AppendUleb(out, run.start - start);
        AppendUleb(out, Plus1(run.call));
        start = run.start;
    }
    return out;
}

InlineIndex InlineIndex::Read(std::span<const std::uint8_t> bytes) {
    InlineIndex index;
    if (!Decode(bytes, index.data_)) {
        index.data_ = {};
    }
    return index;
}

std::uint32_t InlineIndex::CallAt(std::uint32_t rva) const noexcept {
    const auto it = std::upper_bound(
        data_.runs.begin(), data_.runs.end(), rva,
        [](std::uint32_t value, const InlineRun& run) { return value < run.start; });
    return it == data_.runs.begin() ? kNoInlineEntry : (it - 1)->call;
}

} // namespace core
