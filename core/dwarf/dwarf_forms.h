// The values of DWARF attributes by their forms (DW_FORM_*), as .debug_info's DIEs and the
// entry formats of DWARF 5 line tables encode them: one reader for both.
#pragma once

#include "core/byte_reader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace core {

inline constexpr std::uint64_t kDwarfFormImplicitConst = 0x21;

// What an attribute's form makes of its value, before the unit's bases resolve it.
enum class DwarfFormKind : std::uint8_t {
    None,
    Constant,
    Address,
    AddressIndex,
    String,
    StringOffset, // in .debug_str
    LineString,   // in .debug_line_str
    StringIndex,
    UnitRef,
    InfoRef,
    SecOffset,
    RangeIndex,
};

struct DwarfFormValue {
    DwarfFormKind kind = DwarfFormKind::None;
    std::uint64_t number = 0;
    std::string_view text;
};

// What the sizes of some forms depend on: the unit's version, address and offset sizes.
struct DwarfFormSizes {
    std::uint16_t version = 0;
    std::uint8_t addressSize = 4;
    std::size_t offsetSize = 4;
};

// Reads one value of `form` (its implicit constant, for DW_FORM_implicit_const, from the
// abbreviation); false when the form is unknown (nothing after it can be located) or the value
// does not fit in the reader's bytes. Forms this reader does not resolve (blocks, signatures,
// supplementary references) are skipped and give DwarfFormKind::None.
bool ReadDwarfForm(ByteReader& reader, std::uint64_t form, std::int64_t implicitConst,
                   const DwarfFormSizes& unit, DwarfFormValue& value, bool indirectAllowed = true);

// A unit's initial length, in DWARF's 32-bit or 64-bit form: the length of what follows and
// the size of the unit's section offsets (4 or 8). False for the reserved values (nothing after
// them can be located) or when the bytes run out.
bool ReadDwarfUnitLength(ByteReader& reader, std::uint64_t& length, std::size_t& offsetSize);

} // namespace core
