// DWARF call-frame information as GCC writes it into an i386 PE's .eh_frame: the rules that
// give a caller's registers from a frame's, evaluated for a code address. The index of the
// section's FDEs is built once, into storage of its own or into storage the caller reserved
// (which allocates nothing); finding a row and unwinding a frame allocate nothing and read only
// inside the section's bytes, so all of it can run after a failure.
#pragma once

#include "core/image/pe_image.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace core {

// i386 register numbers of DWARF (and of the CFI's columns).
enum class CfiReg : std::uint8_t { Eax, Ecx, Edx, Ebx, Esp, Ebp, Esi, Edi, Eip };
inline constexpr std::size_t kCfiRegCount = 9;

// The registers of a frame as the unwinder sees them; a register whose value is unknown (its
// rule says undefined, or its save slot could not be read) has its bit clear in `known`.
struct CfiRegisters {
    std::array<std::uint32_t, kCfiRegCount> value{};
    std::uint32_t known = 0;

    std::uint32_t Get(CfiReg reg) const noexcept { return value[static_cast<std::size_t>(reg)]; }
    bool Has(CfiReg reg) const noexcept { return (known >> static_cast<unsigned>(reg) & 1) != 0; }
    void Set(CfiReg reg, std::uint32_t v) noexcept {
        value[static_cast<std::size_t>(reg)] = v;
        known |= 1u << static_cast<unsigned>(reg);
    }
};

// How a column is recovered in the caller (DWARF's register rules). `Unspecified` is a column
// no instruction mentioned; the unwinder treats it as keeping its value, as GCC's unwinder does.
enum class CfiRuleKind : std::uint8_t {
    Unspecified,
    Undefined,
    SameValue,
    Offset,        // saved at CFA + offset
    ValOffset,     // is CFA + offset
    Register,      // is in register `reg`
    Expression,    // saved at the address `expression` gives (with the CFA pushed first)
    ValExpression, // is the value `expression` gives (with the CFA pushed first)
};

struct CfiRule {
    CfiRuleKind kind = CfiRuleKind::Unspecified;
    std::uint8_t reg = 0;
    std::int32_t offset = 0;
    std::span<const std::uint8_t> expression; // in the section's bytes
};

// The row of the table in force at one address: the CFA (a register plus an offset, or an
// expression) and the rules of the i386 registers. Rules of other columns are read and dropped.
struct CfiRow {
    bool cfaIsExpression = false;
    std::uint8_t cfaReg = 0;
    std::int32_t cfaOffset = 0;
    std::span<const std::uint8_t> cfaExpression; // in the section's bytes
    std::array<CfiRule, kCfiRegCount> rules{};
    std::uint8_t returnColumn = 8; // from the CIE
    std::uint32_t fdeStart = 0;    // the FDE's code range, [fdeStart, fdeEnd)
    std::uint32_t fdeEnd = 0;
};

// One FDE of the index: its code range (addresses in the section's address space) and where it
// lies in the section.
struct CfiFde {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t offset = 0; // of the FDE's length field
};

// The FDEs of one .eh_frame section, sorted by address.
class CfiTable {
public:
    CfiTable() = default;
    CfiTable(CfiTable&& other) noexcept;
    CfiTable& operator=(CfiTable&& other) noexcept;
    // A copy would point into the other table's storage.
    CfiTable(const CfiTable&) = delete;
    CfiTable& operator=(const CfiTable&) = delete;

    // Indexes `section` (which must outlive the table), whose first byte lies at
    // `sectionAddress`: the address pc-relative pointers count from and in which every code
    // address of the table is expressed (the module's preferred or actual base plus the
    // section's RVA; absolute pointers are taken as they are). FDEs that do not parse, whose
    // CIE does not, whose range is empty or overlaps an earlier one's (in address order, the
    // earlier in the section first) are left out. At most `maxFdes` are read, in section order.
    // Allocates the table's own storage: for tools and tests.
    static CfiTable Build(std::span<const std::uint8_t> section, std::uint32_t sectionAddress,
                          std::size_t maxFdes = 1u << 20);
    // The same table in `storage` (which must outlive it), of which it takes a prefix: at most
    // storage.size() FDEs are read. Allocates nothing.
    static CfiTable BuildInto(std::span<const std::uint8_t> section, std::uint32_t sectionAddress,
                              std::span<CfiFde> storage) noexcept;

    // The FDE whose range holds `address`, or null. A binary search; allocates nothing.
    const CfiFde* Find(std::uint32_t address) const noexcept;
    // The row in force at `address` (which must lie in a listed FDE's range): false when there
    // is no FDE or its instructions do not run (bad bytes, or nesting of remembered states
    // deeper than the reader allows).
    bool RowAt(std::uint32_t address, CfiRow& row) const noexcept;

    std::span<const CfiFde> Fdes() const noexcept { return fdes_; }
    std::uint32_t SectionAddress() const noexcept { return sectionAddress_; }

private:
    std::span<const std::uint8_t> section_;
    std::uint32_t sectionAddress_ = 0;
    std::vector<CfiFde> owned_; // Build's storage; empty for BuildInto
    std::span<const CfiFde> fdes_;
};

// The section of `image` that holds its call-frame information: the one named .eh_frame. In a
// loaded image the long names are not at hand (the string table is not mapped), so there it is
// the one long-named section ("/4") of read-only initialised data that is not discardable, as
// GNU ld lays it out (its debug sections are discardable). Null when there is none, or when
// several sections would fit.
const PeSection* FindEhFrame(const PeImage& image) noexcept;

// The same section of a loaded image, read from its headers alone (`headers`, from the image's
// first byte) without allocating, as PeImage::Parse would: for use after a failure. Nothing
// when there is none or when several would fit.
std::optional<PeSection> FindLoadedEhFrame(std::span<const std::uint8_t> headers) noexcept;

// Reads 32 bits of the walked thread's memory; false when it cannot.
using CfiMemoryReader = bool (*)(void* context, std::uint32_t address, std::uint32_t& value);

// What one unwind step came to.
enum class CfiStep : std::uint8_t {
    Unwound,   // `regs` now holds the caller's registers
    NoFde,     // the table does not cover the address: try another way
    Failed,    // covered, but the rules cannot be applied here (an expression this reader
               // does not evaluate, an unknown register, an unreadable save slot): try
               // another way
    Outermost, // the return address is undefined: the stack ends here
};

// Replaces `regs` (eip and esp must be known) by the caller's registers, by the row at eip.
// `eipIsReturnAddress` says eip was taken from a return address, which may lie just past the
// end of a call at its function's end, so the row is looked up at eip - 1; for the frame that
// was interrupted it is false. The caller's esp is the CFA. DWARF expressions are evaluated as
// far as GCC writes them for realigned stacks: register plus offset, constants, dereference,
// addition and subtraction, on a stack of 8 values; anything else leaves the register unknown
// (or fails the step, for the CFA and the return address). `regs` is changed only when the
// result is Unwound. Allocates nothing.
CfiStep UnwindByCfi(const CfiTable& table, CfiRegisters& regs, bool eipIsReturnAddress,
                    CfiMemoryReader read, void* context) noexcept;

} // namespace core
