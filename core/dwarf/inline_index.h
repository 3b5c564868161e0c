// The calls inlined at each code address, as a compact table that the build derives from the
// DWARF of the unstripped executable and keeps in the shipped one (section .debug_inlined), so
// that call stacks show inlined functions without .debug_info. Files are numbered as the shipped
// line table numbers them (for DwarfLineTable::File).
//
// Encoding (LEB128 numbers unless said otherwise), after the four bytes "INL" 1:
//   names:  count, then per name, in sorted order: the length of the prefix it shares with the
//           name before, the length of the rest, the rest's bytes, declaration file + 1 (0 for
//           none), declaration line
//   calls:  count, then per call: name, the distance back to the outer call (0 for none),
//           call file + 1 (0 for none), call line
//   runs:   count, then per run: its start less the start of the run before (the first's less
//           0), call + 1 (0 for code outside inlined calls)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace core {

inline constexpr std::uint32_t kNoInlineEntry = UINT32_MAX;

// A function inlined somewhere: its name as stored (a C++ linkage name, else the qualified name),
// and where it is declared.
struct InlineName {
    std::string name;
    std::uint32_t declFile = kNoInlineEntry;
    std::uint32_t declLine = 0; // 0 when unknown

    bool operator==(const InlineName&) const = default;
};

// One inlined call: the function inlined, the call it lies in when that is an inlined call too
// (an earlier call), and the call's file and line in the function it is inlined into.
struct InlineCall {
    std::uint32_t name = 0;
    std::uint32_t outer = kNoInlineEntry;
    std::uint32_t callFile = kNoInlineEntry;
    std::uint32_t callLine = 0; // 0 when unknown

    bool operator==(const InlineCall&) const = default;
};

// From `start` on (to the next run's start), code of the innermost inlined call `call`, or of no
// inlined call (kNoInlineEntry).
struct InlineRun {
    std::uint32_t start = 0;
    std::uint32_t call = kNoInlineEntry;

    bool operator==(const InlineRun&) const = default;
};

struct InlineIndexData {
    std::vector<InlineName> names; // sorted by name, for the front coding
    std::vector<InlineCall> calls; // each call's outer call before it
    std::vector<InlineRun> runs;   // by start, starts rising

    bool operator==(const InlineIndexData&) const = default;
};

// The encoding of `data`; nothing (empty) when it breaks the rules above: a name index or outer
// call out of order or range, starts that do not rise.
std::vector<std::uint8_t> EncodeInlineIndex(const InlineIndexData& data);

class InlineIndex {
public:
    InlineIndex() = default;

    // Front coding lets a few bytes stand for a long name: the names decoded may take this many
    // times the size of the bytes, which the real table stays far below (about 1).
    static constexpr std::size_t kMaxExpansion = 64;

    // Decodes `bytes` (a copy is made, so they need not outlive the index). Anything that does
    // not decode whole and by the rules, or whose names exceed the bound above, gives an empty
    // index: no address has inlined calls. Never reads outside `bytes`. Allocates.
    static InlineIndex Read(std::span<const std::uint8_t> bytes);

    // The innermost inlined call at `rva`, or kNoInlineEntry.
    std::uint32_t CallAt(std::uint32_t rva) const noexcept;
    // Valid for an index that CallAt or a call's `outer` gave.
    const InlineCall& Call(std::uint32_t index) const noexcept { return data_.calls[index]; }
    const InlineName& Name(std::uint32_t index) const noexcept { return data_.names[index]; }

    bool Empty() const noexcept { return data_.runs.empty(); }
    const InlineIndexData& Data() const noexcept { return data_; }

private:
    InlineIndexData data_;
};

} // namespace core
