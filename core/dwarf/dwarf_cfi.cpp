#include "core/dwarf/dwarf_cfi.h"

#include "core/byte_reader.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace core {
namespace {

// Pointer encodings (DW_EH_PE_*): the low nibble is the format, the next three bits what the
// value is relative to, the top bit an indirection.
constexpr std::uint8_t kEncodingOmit = 0xff;
constexpr std::uint8_t kFormatMask = 0x0f;
constexpr std::uint8_t kRelativeMask = 0x70;
constexpr std::uint8_t kRelativePc = 0x10;
constexpr std::uint8_t kIndirect = 0x80;

// Deeper nesting of DW_CFA_remember_state than this is refused; GCC nests one level.
constexpr std::size_t kStateStackDepth = 8;

constexpr std::uint8_t kNoRegister = 0xff;

// A pointer of `encoding`'s format, read without applying what it is relative to.
bool ReadEncodedValue(ByteReader& reader, std::uint8_t encoding, std::uint64_t& value) noexcept {
    switch (encoding & kFormatMask) {
    case 0x00: // absptr: an address of the target, 4 bytes on i386
    case 0x03: // udata4
        value = reader.U32();
        break;
    case 0x01: // uleb128
        value = reader.Uleb();
        break;
    case 0x02: // udata2
        value = reader.U16();
        break;
    case 0x04: // udata8
        value = reader.U64();
        break;
    case 0x09: // sleb128
        value = static_cast<std::uint64_t>(reader.Sleb());
        break;
    case 0x0a: // sdata2
        value = static_cast<std::uint64_t>(static_cast<std::int16_t>(reader.U16()));
        break;
    case 0x0b: // sdata4
        value = static_cast<std::uint64_t>(static_cast<std::int32_t>(reader.U32()));
        break;
    case 0x0c: // sdata8
        value = reader.U64();
        break;
    default:
        return false;
    }
    return reader.Ok();
}

// A code address (the FDE's start, DW_CFA_set_loc): absolute or relative to the field's own
// address. Other bases (text, data, function) and indirection are not used for code addresses
// by GCC on this target and are refused.
bool ReadCodePointer(ByteReader& reader, std::uint8_t encoding, std::uint32_t sectionAddress,
                     std::uint32_t& address) noexcept {
    const std::uint32_t fieldAddress = sectionAddress + static_cast<std::uint32_t>(reader.Offset());
    std::uint64_t value = 0;
    if ((encoding & kIndirect) != 0 || !ReadEncodedValue(reader, encoding, value)) {
        return false;
    }
    switch (encoding & kRelativeMask) {
    case 0x00:
        address = static_cast<std::uint32_t>(value);
        return true;
    case kRelativePc:
        address = fieldAddress + static_cast<std::uint32_t>(value);
        return true;
    default:
        return false;
    }
}

// What the reader needs of an FDE and its CIE.
struct FdeInfo {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint64_t codeAlign = 1;
    std::int64_t dataAlign = 1;
    std::uint8_t returnColumn = 8;
    std::uint8_t fdeEncoding = 0;
    bool augmented = false; // a 'z' augmentation: FDEs carry augmentation data too
    std::span<const std::uint8_t> cieInstructions;
    std::span<const std::uint8_t> fdeInstructions;
};

// The entry (CIE or FDE) at `offset`: its contents after the length field. False for a zero
// terminator or an entry cut short;
// 64-bit entries, which no 32-bit producer writes, are refused.
bool EntryAt(std::span<const std::uint8_t> section, std::size_t offset,
             std::span<const std::uint8_t>& body) noexcept {
    ByteReader reader(section, offset);
    const std::uint32_t length = reader.U32();
    if (!reader.Ok() || length == 0 || length >= 0xfffffff0u || length > reader.Remaining()) {
        return false;
    }
    body = section.subspan(offset + 4, length);
    return true;
}

bool ParseCie(std::span<const std::uint8_t> section, std::size_t offset, FdeInfo& info) noexcept {
    std::span<const std::uint8_t> body;
    if (!EntryAt(section, offset, body)) {
        return false;
    }
    ByteReader reader(body);
    if (reader.U32() != 0) {
        return false; // not a CIE
    }
    const std::uint8_t version = reader.U8();
    if (version != 1 && version != 3) {
        return false;
    }
    const std::string_view augmentation = reader.CString();
    if (augmentation.find("eh") != std::string_view::npos) {
        reader.Skip(4); // the old GNU "eh" data, a pointer
    }
    info.codeAlign = reader.Uleb();
    info.dataAlign = reader.Sleb();
    const std::uint64_t returnColumn = version == 1 ? reader.U8() : reader.Uleb();
    if (!reader.Ok() || returnColumn >= kCfiRegCount) {
        return false;
    }
    info.returnColumn = static_cast<std::uint8_t>(returnColumn);
    info.fdeEncoding = 0;
    info.augmented = !augmentation.empty();
    if (info.augmented) {
        if (augmentation[0] != 'z') {
            return false; // without 'z' the augmentation's data cannot be skipped
        }
        const std::uint64_t dataLength = reader.Uleb();
        ByteReader data(reader.Bytes(dataLength));
        for (const char c : augmentation.substr(1)) {
            if (c == 'R') {
                info.fdeEncoding = data.U8();
            } else if (c == 'P') {
                std::uint64_t personality = 0;
                const std::uint8_t encoding = data.U8();
                if (encoding != kEncodingOmit && !ReadEncodedValue(data, encoding, personality)) {
                    return false;
                }
            } else if (c == 'L') {
                data.U8(); // the LSDA pointers' encoding: the FDE's augmentation length covers them
            } else if (c != 'S' && c != 'B') {
                break; // unknown: the rest of the data is skipped by its length
            }
        }
        if (!data.Ok()) {
            return false;
        }
    }
    if (!reader.Ok()) {
        return false;
    }
    info.cieInstructions = body.subspan(reader.Offset());
    return true;
}

// The FDE at `offset` with its CIE; false when either does not parse or `offset` holds a CIE.
bool ParseFde(std::span<const std::uint8_t> section, std::uint32_t sectionAddress,
              std::size_t offset, FdeInfo& info) noexcept {
    std::span<const std::uint8_t> body;
    if (!EntryAt(section, offset, body)) {
        return false;
    }
    // The entry's reader works on the whole section, so pc-relative fields know their offset.
    ByteReader reader(section.first(offset + 4 + body.size()), offset + 4);
    const std::uint32_t cieDistance = reader.U32();
    // The CIE pointer counts back from the field itself.
    if (cieDistance == 0 || cieDistance > offset + 4) {
        return false;
    }
    if (!ParseCie(section, offset + 4 - cieDistance, info)) {
        return false;
    }
    std::uint32_t start = 0;
    std::uint64_t range = 0;
    if (!ReadCodePointer(reader, info.fdeEncoding, sectionAddress, start) ||
        !ReadEncodedValue(reader, info.fdeEncoding & kFormatMask, range)) {
        return false;
    }
    if (range == 0 || range > UINT32_MAX - start) {
        return false;
    }
    info.start = start;
    info.end = start + static_cast<std::uint32_t>(range);
    if (info.augmented) {
        reader.Skip(reader.Uleb()); // the LSDA pointer, which unwinding does not need
    }
    if (!reader.Ok()) {
        return false;
    }
    info.fdeInstructions =
        section.subspan(reader.Offset(), offset + 4 + body.size() - reader.Offset());
    return true;
}

// The rules of one row as the instructions build it. Columns past the i386 registers are read
// and dropped.
class RowBuilder {
public:
    RowBuilder(const FdeInfo& info, CfiRow& row) noexcept : info_(info), row_(row) {}

    // Runs `instructions` from `loc` while the row they build still covers `target`; a CIE's
    // initial instructions run with no target. False on bad bytes or an unsupported nesting.
    bool Run(std::span<const std::uint8_t> instructions, std::uint32_t loc, bool initial,
             std::uint32_t target) noexcept {
        ByteReader reader(instructions);
        std::uint64_t location = loc;
        while (!reader.AtEnd()) {
            const std::uint8_t opcode = reader.U8();
            std::uint64_t next = location; // where the next row starts, when the opcode moves
            switch (opcode >> 6) {
            case 1: // DW_CFA_advance_loc
                next = location + (opcode & 0x3fu) * info_.codeAlign;
                break;
            case 2: // DW_CFA_offset
                SetRule(opcode & 0x3f, CfiRuleKind::Offset, 0, FactoredU(reader));
                break;
            case 3: // DW_CFA_restore
                Restore(opcode & 0x3f);
                break;
            default:
                if (!Extended(reader, opcode, location, next)) {
                    return false;
                }
                break;
            }
            if (!reader.Ok()) {
                return false;
            }
            if (next != location) {
                if (initial || next < location) {
                    return false; // a CIE describes the entry point only; rows never go back
                }
                if (next > target) {
                    return true;
                }
                location = next;
            }
        }
        return true;
    }

    // The rules after the CIE's instructions, which DW_CFA_restore goes back to.
    void KeepInitial() noexcept { initial_ = row_.rules; }

private:
    bool Extended(ByteReader& reader, std::uint8_t opcode, std::uint64_t location,
                  std::uint64_t& next) noexcept {
        switch (opcode) {
        case 0x00: // nop
            break;
        case 0x01: { // set_loc: only absolute addresses mean something in an instruction stream
            std::uint32_t address = 0;
            if ((info_.fdeEncoding & kRelativeMask) != 0 ||
                !ReadCodePointer(reader, info_.fdeEncoding, 0, address)) {
                return false;
            }
            next = address;
            break;
        }
        case 0x02: // advance_loc1
            next = location + reader.U8() * info_.codeAlign;
            break;
        case 0x03: // advance_loc2
            next = location + reader.U16() * info_.codeAlign;
            break;
        case 0x04: // advance_loc4
            next = location + reader.U32() * info_.codeAlign;
            break;
        case 0x05: { // offset_extended
            const std::uint64_t reg = reader.Uleb();
            SetRule(reg, CfiRuleKind::Offset, 0, FactoredU(reader));
            break;
        }
        case 0x06: // restore_extended
            Restore(reader.Uleb());
            break;
        case 0x07: // undefined
            SetRule(reader.Uleb(), CfiRuleKind::Undefined, 0, 0);
            break;
        case 0x08: // same_value
            SetRule(reader.Uleb(), CfiRuleKind::SameValue, 0, 0);
            break;
        case 0x09: { // register
            const std::uint64_t reg = reader.Uleb();
            const std::uint64_t other = reader.Uleb();
            SetRule(reg, CfiRuleKind::Register,
                    other < kCfiRegCount ? static_cast<std::uint8_t>(other) : kNoRegister, 0);
            break;
        }
        case 0x0a: // remember_state
            if (depth_ == kStateStackDepth) {
                return false;
            }
            stack_[depth_++] = row_;
            break;
        case 0x0b: // restore_state
            if (depth_ == 0) {
                return false;
            }
            {
                // The saved row's location fields are the same; only the rules go back.
                const CfiRow& saved = stack_[--depth_];
                row_.cfaIsExpression = saved.cfaIsExpression;
                row_.cfaReg = saved.cfaReg;
                row_.cfaOffset = saved.cfaOffset;
                row_.cfaExpression = saved.cfaExpression;
                row_.rules = saved.rules;
            }
            break;
        case 0x0c: { // def_cfa
            const std::uint64_t reg = reader.Uleb();
            SetCfa(reg, static_cast<std::int64_t>(reader.Uleb()));
            break;
        }
        case 0x0d: // def_cfa_register
            SetCfa(reader.Uleb(), row_.cfaOffset);
            break;
        case 0x0e: // def_cfa_offset
            row_.cfaOffset = Clamp(static_cast<std::int64_t>(reader.Uleb()));
            break;
        case 0x0f: // def_cfa_expression
            row_.cfaExpression = reader.Bytes(reader.Uleb());
            row_.cfaIsExpression = true;
            break;
        case 0x10:   // expression
        case 0x16: { // val_expression
            const std::uint64_t reg = reader.Uleb();
            const std::span<const std::uint8_t> expression = reader.Bytes(reader.Uleb());
            SetRule(reg, opcode == 0x10 ? CfiRuleKind::Expression : CfiRuleKind::ValExpression, 0,
                    0, expression);
            break;
        }
        case 0x11: { // offset_extended_sf
            const std::uint64_t reg = reader.Uleb();
            SetRule(reg, CfiRuleKind::Offset, 0, FactoredS(reader));
            break;
        }
        case 0x12: { // def_cfa_sf
            const std::uint64_t reg = reader.Uleb();
            SetCfa(reg, FactoredS(reader));
            break;
        }
        case 0x13: // def_cfa_offset_sf
            row_.cfaOffset = Clamp(FactoredS(reader));
            break;
        case 0x14: { // val_offset
            const std::uint64_t reg = reader.Uleb();
            SetRule(reg, CfiRuleKind::ValOffset, 0, FactoredU(reader));
            break;
        }
        case 0x15: { // val_offset_sf
            const std::uint64_t reg = reader.Uleb();
            SetRule(reg, CfiRuleKind::ValOffset, 0, FactoredS(reader));
            break;
        }
        case 0x2e: // GNU_args_size: the unwinder does not need it
            reader.Uleb();
            break;
        case 0x2f: { // GNU_negative_offset_extended
            const std::uint64_t reg = reader.Uleb();
            SetRule(reg, CfiRuleKind::Offset, 0, -FactoredU(reader));
            break;
        }
        default:
            return false;
        }
        return true;
    }

    static std::int32_t Clamp(std::int64_t value) noexcept {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
    }
    // Offsets multiplied by the data alignment factor; wrapping stays defined.
    std::int64_t FactoredU(ByteReader& reader) const noexcept {
        return static_cast<std::int64_t>(reader.Uleb() *
                                         static_cast<std::uint64_t>(info_.dataAlign));
    }
    std::int64_t FactoredS(ByteReader& reader) const noexcept {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(reader.Sleb()) *
                                         static_cast<std::uint64_t>(info_.dataAlign));
    }
    void SetRule(std::uint64_t reg, CfiRuleKind kind, std::uint8_t other, std::int64_t offset,
                 std::span<const std::uint8_t> expression = {}) noexcept {
        if (reg < kCfiRegCount) {
            row_.rules[static_cast<std::size_t>(reg)] = {kind, other, Clamp(offset), expression};
        }
    }
    void SetCfa(std::uint64_t reg, std::int64_t offset) noexcept {
        row_.cfaIsExpression = false;
        row_.cfaReg = reg < kCfiRegCount ? static_cast<std::uint8_t>(reg) : kNoRegister;
        row_.cfaOffset = Clamp(offset);
    }
    void Restore(std::uint64_t reg) noexcept {
        if (reg < kCfiRegCount) {
            row_.rules[static_cast<std::size_t>(reg)] = initial_[static_cast<std::size_t>(reg)];
        }
    }

    const FdeInfo& info_;
    CfiRow& row_;
    std::array<CfiRule, kCfiRegCount> initial_{};
    std::array<CfiRow, kStateStackDepth> stack_{};
    std::size_t depth_ = 0;
};

bool ReadRegister(const CfiRegisters& regs, std::uint8_t reg, std::uint32_t& value) noexcept {
    if (reg >= kCfiRegCount || !regs.Has(static_cast<CfiReg>(reg))) {
        return false;
    }
    value = regs.value[reg];
    return true;
}

// The value of a DWARF expression of the kinds GCC writes for call-frame rules, `initial`
// pushed first when given. Runs on the failing thread: a fixed stack, no branches (so each
// operation consumes a byte and the loop ends), memory only through `read`.
bool Evaluate(std::span<const std::uint8_t> expression, const CfiRegisters& regs,
              const std::uint32_t* initial, CfiMemoryReader read, void* context,
              std::uint32_t& result) noexcept {
    std::array<std::uint32_t, 8> stack{};
    std::size_t depth = 0;
    const auto push = [&](std::uint32_t value) {
        if (depth == stack.size()) {
            return false;
        }
        stack[depth++] = value;
        return true;
    };
    if (initial != nullptr) {
        push(*initial);
    }
    ByteReader reader(expression);
    while (!reader.AtEnd()) {
        const std::uint8_t op = reader.U8();
        bool ok = true;
        if (op >= 0x70 && op <= 0x78) { // breg0..breg8
            std::uint32_t value = 0;
            const auto offset = static_cast<std::uint32_t>(reader.Sleb());
            ok = ReadRegister(regs, static_cast<std::uint8_t>(op - 0x70), value) &&
                 push(value + offset);
        } else if (op >= 0x30 && op <= 0x4f) { // lit0..lit31
            ok = push(op - 0x30u);
        } else {
            switch (op) {
            case 0x06: // deref
                ok = depth > 0 && read != nullptr &&
                     read(context, stack[depth - 1], stack[depth - 1]);
                break;
            case 0x08: // const1u
                ok = push(reader.U8());
                break;
            case 0x09: // const1s
                ok = push(static_cast<std::uint32_t>(static_cast<std::int8_t>(reader.U8())));
                break;
            case 0x0a: // const2u
                ok = push(reader.U16());
                break;
            case 0x0b: // const2s
                ok = push(static_cast<std::uint32_t>(static_cast<std::int16_t>(reader.U16())));
                break;
            case 0x0c: // const4u
            case 0x0d: // const4s
                ok = push(reader.U32());
                break;
            case 0x10: // constu
                ok = push(static_cast<std::uint32_t>(reader.Uleb()));
                break;
            case 0x11: // consts
                ok = push(static_cast<std::uint32_t>(reader.Sleb()));
                break;
            case 0x12: // dup
                ok = depth > 0 && push(stack[depth - 1]);
                break;
            case 0x1a: // and
            case 0x1c: // minus
            case 0x22: // plus
                ok = depth >= 2;
                if (ok) {
                    const std::uint32_t top = stack[--depth];
                    std::uint32_t& under = stack[depth - 1];
                    under = op == 0x1a ? under & top : op == 0x1c ? under - top : under + top;
                }
                break;
            case 0x23: // plus_uconst
                ok = depth > 0;
                if (ok) {
                    stack[depth - 1] += static_cast<std::uint32_t>(reader.Uleb());
                }
                break;
            case 0x96: // nop
                break;
            default:
                return false;
            }
        }
        if (!ok || !reader.Ok()) {
            return false;
        }
    }
    if (depth == 0) {
        return false;
    }
    result = stack[depth - 1];
    return true;
}

} // namespace

namespace {

// Whether a loaded image's section may be its .eh_frame: long-named, read-only initialised
// data and not discardable, as GNU ld lays it out.
bool MayBeLoadedEhFrame(const PeSection& section) noexcept {
    constexpr std::uint32_t kInitialisedData = 0x00000040;
    constexpr std::uint32_t kDiscardable = 0x02000000;
    constexpr std::uint32_t kWrite = 0x80000000;
    return section.name.starts_with('/') && !section.IsCode() &&
           (section.characteristics & (kInitialisedData | kDiscardable | kWrite)) ==
               kInitialisedData;
}

} // namespace

const PeSection* FindEhFrame(const PeImage& image) noexcept {
    if (const PeSection* named = image.FindSection(".eh_frame")) {
        return named;
    }
    if (image.Layout() != PeLayout::Loaded) {
        return nullptr;
    }
    const PeSection* found = nullptr;
    for (const PeSection& section : image.Sections()) {
        if (!MayBeLoadedEhFrame(section)) {
            continue;
        }
        if (found != nullptr) {
            return nullptr;
        }
        found = &section;
    }
    return found;
}

std::optional<PeSection> FindLoadedEhFrame(std::span<const std::uint8_t> headers) noexcept {
    const std::optional<PeHeaders> pe = ReadPeHeaders(headers);
    if (!pe) {
        return std::nullopt;
    }
    std::optional<PeSection> found;
    for (std::size_t i = 0; i < pe->sectionCount && i < kMaxPeSections; ++i) {
        const std::optional<PeSection> section = ReadSectionHeader(headers, *pe, i);
        if (!section) {
            break;
        }
        if (!MayBeLoadedEhFrame(*section)) {
            continue;
        }
        if (found) {
            return std::nullopt;
        }
        found = section;
    }
    return found;
}

namespace {

// Hands `add` the section's FDEs in section order, at most `maxFdes` of them.
template <typename Add>
void ReadFdes(std::span<const std::uint8_t> section, std::uint32_t sectionAddress,
              std::size_t maxFdes, Add add) {
    std::size_t offset = 0;
    std::size_t count = 0;
    std::span<const std::uint8_t> body;
    // Every entry moves the offset forward by at least 4 bytes, so this ends.
    while (count < maxFdes && offset < section.size()) {
        if (!EntryAt(section, offset, body)) {
            // A zero terminator ends each object's entries; the linker puts the following
            // objects' entries after it, so reading goes on.
            if (ByteReader(section, offset).U32() == 0 && section.size() - offset >= 4) {
                offset += 4;
                continue;
            }
            break;
        }
        FdeInfo info;
        if (body.size() >= 4 && ByteReader(body).U32() != 0 &&
            ParseFde(section, sectionAddress, offset, info)) {
            add(CfiFde{info.start, info.end, static_cast<std::uint32_t>(offset)});
            ++count;
        }
        offset += 4 + body.size();
    }
}

// Sorts `fdes` by address and keeps, of FDEs that overlap (which a sound section has not), the
// first in address order and of equal starts the earlier in the section, so that a binary
// search finds every kept FDE over its whole range. std::sort, unlike std::stable_sort, takes
// no buffer from the heap; the offset as second key gives the same order. Returns how many
// are kept, at the front.
std::size_t SortAndDropOverlaps(std::span<CfiFde> fdes) noexcept {
    std::sort(fdes.begin(), fdes.end(), [](const CfiFde& a, const CfiFde& b) {
        return a.start != b.start ? a.start < b.start : a.offset < b.offset;
    });
    std::size_t kept = 0;
    for (const CfiFde& fde : fdes) {
        if (kept == 0 || fde.start >= fdes[kept - 1].end) {
            fdes[kept++] = fde;
        }
    }
    return kept;
}

} // namespace

CfiTable::CfiTable(CfiTable&& other) noexcept
    : section_(other.section_), sectionAddress_(other.sectionAddress_),
      owned_(std::move(other.owned_)), fdes_(std::exchange(other.fdes_, {})) {}

CfiTable& CfiTable::operator=(CfiTable&& other) noexcept {
    section_ = other.section_;
    sectionAddress_ = other.sectionAddress_;
    owned_ = std::move(other.owned_);
    fdes_ = std::exchange(other.fdes_, {});
    return *this;
}

CfiTable CfiTable::Build(std::span<const std::uint8_t> section, std::uint32_t sectionAddress,
                         std::size_t maxFdes) {
    CfiTable table;
    table.section_ = section;
    table.sectionAddress_ = sectionAddress;
    ReadFdes(section, sectionAddress, maxFdes,
             [&](const CfiFde& fde) { table.owned_.push_back(fde); });
    table.owned_.resize(SortAndDropOverlaps(table.owned_));
    table.fdes_ = table.owned_;
    return table;
}

CfiTable CfiTable::BuildInto(std::span<const std::uint8_t> section, std::uint32_t sectionAddress,
                             std::span<CfiFde> storage) noexcept {
    CfiTable table;
    table.section_ = section;
    table.sectionAddress_ = sectionAddress;
    std::size_t count = 0;
    ReadFdes(section, sectionAddress, storage.size(),
             [&](const CfiFde& fde) { storage[count++] = fde; });
    table.fdes_ = storage.first(SortAndDropOverlaps(storage.first(count)));
    return table;
}

const CfiFde* CfiTable::Find(std::uint32_t address) const noexcept {
    auto it =
        std::upper_bound(fdes_.begin(), fdes_.end(), address,
                         [](std::uint32_t value, const CfiFde& fde) { return value < fde.start; });
    if (it == fdes_.begin()) {
        return nullptr;
    }
    --it;
    return address < it->end ? &*it : nullptr;
}

bool CfiTable::RowAt(std::uint32_t address, CfiRow& row) const noexcept {
    const CfiFde* fde = Find(address);
    FdeInfo info;
    if (fde == nullptr || !ParseFde(section_, sectionAddress_, fde->offset, info)) {
        return false;
    }
    row = CfiRow{};
    row.cfaReg = kNoRegister;
    row.returnColumn = info.returnColumn;
    row.fdeStart = info.start;
    row.fdeEnd = info.end;
    RowBuilder builder(info, row);
    if (!builder.Run(info.cieInstructions, info.start, true, address)) {
        return false;
    }
    builder.KeepInitial();
    return builder.Run(info.fdeInstructions, info.start, false, address);
}

CfiStep UnwindByCfi(const CfiTable& table, CfiRegisters& regs, bool eipIsReturnAddress,
                    CfiMemoryReader read, void* context) noexcept {
    if (!regs.Has(CfiReg::Eip) || !regs.Has(CfiReg::Esp)) {
        return CfiStep::Failed;
    }
    const std::uint32_t eip = regs.Get(CfiReg::Eip);
    const std::uint32_t lookup = eipIsReturnAddress && eip != 0 ? eip - 1 : eip;
    if (table.Find(lookup) == nullptr) {
        return CfiStep::NoFde;
    }
    CfiRow row;
    if (!table.RowAt(lookup, row)) {
        return CfiStep::Failed;
    }
    std::uint32_t cfa = 0;
    if (row.cfaIsExpression) {
        if (!Evaluate(row.cfaExpression, regs, nullptr, read, context, cfa)) {
            return CfiStep::Failed;
        }
    } else if (ReadRegister(regs, row.cfaReg, cfa)) {
        cfa += static_cast<std::uint32_t>(row.cfaOffset);
    } else {
        return CfiStep::Failed;
    }
    const CfiRule& returnRule = row.rules[row.returnColumn];
    if (returnRule.kind == CfiRuleKind::Undefined) {
        return CfiStep::Outermost;
    }
    CfiRegisters caller = regs;
    for (std::size_t reg = 0; reg < kCfiRegCount; ++reg) {
        const CfiRule& rule = row.rules[reg];
        const auto name = static_cast<CfiReg>(reg);
        std::uint32_t value = 0;
        switch (rule.kind) {
        case CfiRuleKind::Unspecified:
        case CfiRuleKind::SameValue:
            continue;
        case CfiRuleKind::Offset:
            if (read == nullptr ||
                !read(context, cfa + static_cast<std::uint32_t>(rule.offset), value)) {
                return CfiStep::Failed; // the save slot is not readable: the CFA is wrong
            }
            caller.Set(name, value);
            continue;
        case CfiRuleKind::ValOffset:
            caller.Set(name, cfa + static_cast<std::uint32_t>(rule.offset));
            continue;
        case CfiRuleKind::Register:
            if (ReadRegister(regs, rule.reg, value)) {
                caller.Set(name, value);
                continue;
            }
            break;
        case CfiRuleKind::Expression:
            if (Evaluate(rule.expression, regs, &cfa, read, context, value)) {
                if (read == nullptr || !read(context, value, value)) {
                    return CfiStep::Failed; // as for an unreadable save slot
                }
                caller.Set(name, value);
                continue;
            }
            break;
        case CfiRuleKind::ValExpression:
            if (Evaluate(rule.expression, regs, &cfa, read, context, value)) {
                caller.Set(name, value);
                continue;
            }
            break;
        case CfiRuleKind::Undefined:
            break;
        }
        // Unknown in the caller; without its return address the frame cannot be unwound.
        if (reg == row.returnColumn) {
            return CfiStep::Failed;
        }
        caller.known &= ~(1u << reg);
    }
    if (returnRule.kind == CfiRuleKind::Unspecified ||
        !caller.Has(static_cast<CfiReg>(row.returnColumn))) {
        return CfiStep::Failed;
    }
    caller.Set(CfiReg::Eip, caller.value[row.returnColumn]);
    // On i386 the CFA is the stack pointer before the call.
    caller.Set(CfiReg::Esp, cfa);
    regs = caller;
    return CfiStep::Unwound;
}

} // namespace core
