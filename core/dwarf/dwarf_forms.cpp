#include "core/dwarf/dwarf_forms.h"

namespace core {

bool ReadDwarfForm(ByteReader& reader, std::uint64_t form, std::int64_t implicitConst,
                   const DwarfFormSizes& unit, DwarfFormValue& value, bool indirectAllowed) {
    value = DwarfFormValue{};
    switch (form) {
    case 0x01: // addr
        value = {DwarfFormKind::Address, reader.Fixed(unit.addressSize), {}};
        break;
    case 0x03: // block2
        reader.Skip(reader.U16());
        break;
    case 0x04: // block4
        reader.Skip(reader.U32());
        break;
    case 0x09: // block
    case 0x18: // exprloc
        reader.Skip(reader.Uleb());
        break;
    case 0x0a: // block1
        reader.Skip(reader.U8());
        break;
    case 0x05: // data2
        value = {DwarfFormKind::Constant, reader.U16(), {}};
        break;
    case 0x06: // data4
        value = {DwarfFormKind::Constant, reader.U32(), {}};
        break;
    case 0x07: // data8
        value = {DwarfFormKind::Constant, reader.U64(), {}};
        break;
    case 0x0b: // data1
        value = {DwarfFormKind::Constant, reader.U8(), {}};
        break;
    case 0x0f: // udata
        value = {DwarfFormKind::Constant, reader.Uleb(), {}};
        break;
    case 0x0d: // sdata
        value = {DwarfFormKind::Constant, static_cast<std::uint64_t>(reader.Sleb()), {}};
        break;
    case 0x1e: // data16
        reader.Skip(16);
        break;
    case 0x08: // string
        value.kind = DwarfFormKind::String;
        value.text = reader.CString();
        break;
    case 0x0c: // flag
        value = {DwarfFormKind::Constant, reader.U8(), {}};
        break;
    case 0x19: // flag_present
        value = {DwarfFormKind::Constant, 1, {}};
        break;
    case 0x0e: // strp
        value = {DwarfFormKind::StringOffset, reader.Fixed(unit.offsetSize), {}};
        break;
    case 0x1f: // line_strp
        value = {DwarfFormKind::LineString, reader.Fixed(unit.offsetSize), {}};
        break;
    case 0x10: // ref_addr: an address's size in DWARF 2, an offset's later
        value = {DwarfFormKind::InfoRef,
                 reader.Fixed(unit.version <= 2 ? unit.addressSize : unit.offsetSize),
                 {}};
        break;
    case 0x11: // ref1
        value = {DwarfFormKind::UnitRef, reader.U8(), {}};
        break;
    case 0x12: // ref2
        value = {DwarfFormKind::UnitRef, reader.U16(), {}};
        break;
    case 0x13: // ref4
        value = {DwarfFormKind::UnitRef, reader.U32(), {}};
        break;
    case 0x14: // ref8
        value = {DwarfFormKind::UnitRef, reader.U64(), {}};
        break;
    case 0x15: // ref_udata
        value = {DwarfFormKind::UnitRef, reader.Uleb(), {}};
        break;
    case 0x16: { // indirect: the form comes first
        const std::uint64_t actual = reader.Uleb();
        if (!indirectAllowed || actual == 0x16 || actual == kDwarfFormImplicitConst) {
            return false;
        }
        return ReadDwarfForm(reader, actual, implicitConst, unit, value, false);
    }
    case 0x17: // sec_offset
        value = {DwarfFormKind::SecOffset, reader.Fixed(unit.offsetSize), {}};
        break;
    case 0x20: // ref_sig8: a type unit's signature, not followed
    case 0x24: // ref_sup8
        reader.Skip(8);
        break;
    case 0x1c: // ref_sup4
        reader.Skip(4);
        break;
    case kDwarfFormImplicitConst:
        value = {DwarfFormKind::Constant, static_cast<std::uint64_t>(implicitConst), {}};
        break;
    case 0x1a:   // strx
    case 0x1f02: // GNU_str_index
        value = {DwarfFormKind::StringIndex, reader.Uleb(), {}};
        break;
    case 0x25: // strx1
        value = {DwarfFormKind::StringIndex, reader.U8(), {}};
        break;
    case 0x26: // strx2
        value = {DwarfFormKind::StringIndex, reader.U16(), {}};
        break;
    case 0x27: // strx3
        value = {DwarfFormKind::StringIndex, reader.Fixed(3), {}};
        break;
    case 0x28: // strx4
        value = {DwarfFormKind::StringIndex, reader.U32(), {}};
        break;
    case 0x1b:   // addrx
    case 0x1f01: // GNU_addr_index
        value = {DwarfFormKind::AddressIndex, reader.Uleb(), {}};
        break;
    case 0x29: // addrx1
        value = {DwarfFormKind::AddressIndex, reader.U8(), {}};
        break;
    case 0x2a: // addrx2
        value = {DwarfFormKind::AddressIndex, reader.U16(), {}};
        break;
    case 0x2b: // addrx3
        value = {DwarfFormKind::AddressIndex, reader.Fixed(3), {}};
        break;
    case 0x2c: // addrx4
        value = {DwarfFormKind::AddressIndex, reader.U32(), {}};
        break;
    case 0x22: // loclistx
        reader.Uleb();
        break;
    case 0x23: // rnglistx
        value = {DwarfFormKind::RangeIndex, reader.Uleb(), {}};
        break;
    case 0x1d:   // strp_sup
    case 0x1f20: // GNU_ref_alt
    case 0x1f21: // GNU_strp_alt
        reader.Skip(unit.offsetSize);
        break;
    default:
        return false; // the DIE's size is unknown: nothing after it can be read
    }
    return reader.Ok();
}

bool ReadDwarfUnitLength(ByteReader& reader, std::uint64_t& length, std::size_t& offsetSize) {
    length = reader.U32();
    offsetSize = 4;
    if (length == 0xffffffff) {
        length = reader.U64();
        offsetSize = 8;
    } else if (length >= 0xfffffff0) {
        return false;
    }
    return reader.Ok();
}

} // namespace core
