#include "core/dwarf/dwarf_inline.h"

#include "core/byte_reader.h"
#include "core/dwarf/dwarf_forms.h"
#include "core/image/coff_symbols.h"

#include <algorithm>
#include <array>

namespace core {
namespace {

constexpr std::uint32_t kNone = UINT32_MAX;

using Kind = DwarfFormKind;
using Value = DwarfFormValue;
constexpr std::uint64_t kFormImplicitConst = kDwarfFormImplicitConst;
// Deeper DIE trees than this are not read further (GCC's stay far below).
constexpr std::size_t kMaxDepth = 256;
// Range list entries read for one DIE, and origin links followed for one name.
constexpr std::size_t kMaxRangesPerDie = 4096;
constexpr int kMaxOriginHops = 8;
constexpr int kMaxScopeDepth = 64;

// Tags.
constexpr std::uint64_t kTagClass = 0x02;
constexpr std::uint64_t kTagStructure = 0x13;
constexpr std::uint64_t kTagUnion = 0x17;
constexpr std::uint64_t kTagInlined = 0x1d;
constexpr std::uint64_t kTagSubprogram = 0x2e;
constexpr std::uint64_t kTagNamespace = 0x39;
constexpr std::uint64_t kTagCompileUnit = 0x11;
constexpr std::uint64_t kTagPartialUnit = 0x3c;

// Attributes.
constexpr std::uint64_t kAtName = 0x03;
constexpr std::uint64_t kAtStmtList = 0x10;
constexpr std::uint64_t kAtLowPc = 0x11;
constexpr std::uint64_t kAtHighPc = 0x12;
constexpr std::uint64_t kAtAbstractOrigin = 0x31;
constexpr std::uint64_t kAtDeclaration = 0x47; // a definition's declaration
constexpr std::uint64_t kAtRanges = 0x55;
constexpr std::uint64_t kAtCallFile = 0x58;
constexpr std::uint64_t kAtCallLine = 0x59;
constexpr std::uint64_t kAtDeclFile = 0x3a;
constexpr std::uint64_t kAtDeclLine = 0x3b;
constexpr std::uint64_t kAtLinkageName = 0x6e;
constexpr std::uint64_t kAtStrOffsetsBase = 0x72;
constexpr std::uint64_t kAtAddrBase = 0x73;
constexpr std::uint64_t kAtRnglistsBase = 0x74;
constexpr std::uint64_t kAtMipsLinkageName = 0x2007;

struct AttributeForm {
    std::uint64_t name;
    std::uint64_t form;
    std::int64_t implicitConst;
};

struct Abbrev {
    std::uint64_t code;
    std::uint64_t tag;
    bool children;
    std::size_t firstAttr;
    std::size_t attrCount;
};

struct AbbrevTable {
    std::vector<Abbrev> abbrevs; // by code
    std::vector<AttributeForm> attrs;

    const Abbrev* Find(std::uint64_t code) const noexcept {
        const auto it =
            std::lower_bound(abbrevs.begin(), abbrevs.end(), code,
                             [](const Abbrev& a, std::uint64_t c) { return a.code < c; });
        return it != abbrevs.end() && it->code == code ? &*it : nullptr;
    }
};

AbbrevTable ReadAbbrevs(std::span<const std::uint8_t> section, std::uint64_t offset) {
    AbbrevTable table;
    if (offset >= section.size()) {
        return table;
    }
    ByteReader reader(section, static_cast<std::size_t>(offset));
    bool sorted = true;
    while (reader.Ok()) {
        const std::uint64_t code = reader.Uleb();
        if (code == 0 || !reader.Ok()) {
            break;
        }
        Abbrev abbrev{code, reader.Uleb(), reader.U8() != 0, table.attrs.size(), 0};
        for (;;) {
            const std::uint64_t name = reader.Uleb();
            const std::uint64_t form = reader.Uleb();
            if (!reader.Ok() || (name == 0 && form == 0)) {
                break;
            }
            const std::int64_t implicitConst = form == kFormImplicitConst ? reader.Sleb() : 0;
            table.attrs.push_back({name, form, implicitConst});
            ++abbrev.attrCount;
        }
        if (!table.abbrevs.empty() && table.abbrevs.back().code >= code) {
            sorted = false;
        }
        table.abbrevs.push_back(abbrev);
    }
    if (!sorted) {
        std::stable_sort(table.abbrevs.begin(), table.abbrevs.end(),
                         [](const Abbrev& a, const Abbrev& b) { return a.code < b.code; });
    }
    return table;
}

// The unit being read.
struct UnitState : DwarfFormSizes {
    std::uint64_t offset = 0; // of the unit's header in .debug_info
    std::uint64_t strOffsetsBase = 0;
    std::uint64_t addrBase = 0;
    std::uint64_t rnglistsBase = 0;
    std::uint64_t baseAddress = 0;
    std::optional<std::uint64_t> stmtList;
};

// The attributes of a DIE this reader uses.
struct DieValues {
    Value name;
    Value linkageName;
    Value lowPc;
    Value highPc;
    Value ranges;
    Value origin;
    Value declaration;
    Value callFile;
    Value callLine;
    Value declFile;
    Value declLine;
    Value stmtList;
    Value strOffsetsBase;
    Value addrBase;
    Value rnglistsBase;
};

Value* Slot(DieValues& values, std::uint64_t attribute) noexcept {
    switch (attribute) {
    case kAtName:
        return &values.name;
    case kAtLinkageName:
    case kAtMipsLinkageName:
        return &values.linkageName;
    case kAtLowPc:
        return &values.lowPc;
    case kAtHighPc:
        return &values.highPc;
    case kAtRanges:
        return &values.ranges;
    case kAtAbstractOrigin:
        return &values.origin;
    case kAtDeclaration:
        return &values.declaration;
    case kAtCallFile:
        return &values.callFile;
    case kAtCallLine:
        return &values.callLine;
    case kAtDeclFile:
        return &values.declFile;
    case kAtDeclLine:
        return &values.declLine;
    case kAtStmtList:
        return &values.stmtList;
    case kAtStrOffsetsBase:
        return &values.strOffsetsBase;
    case kAtAddrBase:
        return &values.addrBase;
    case kAtRnglistsBase:
        return &values.rnglistsBase;
    default:
        return nullptr;
    }
}

bool IsNumber(const Value& value) noexcept {
    return value.kind == Kind::Constant || value.kind == Kind::SecOffset;
}

class UnitReader {
public:
    UnitReader(const DwarfInfoSections& sections, std::uint64_t imageBase, std::uint32_t imageSize,
               const DwarfLineTable& lines, std::vector<InlineTable::Scope>& scopes,
               std::vector<InlineTable::Node>& nodes, std::vector<InlineTable::Range>& ranges,
               std::vector<InlineTable::Range>& roots)
        : sections_(sections), imageBase_(imageBase), imageSize_(imageSize), lines_(lines),
          scopes_(scopes), nodes_(nodes), ranges_(ranges), roots_(roots) {}

    // The unit whose header starts at `offset`; `end` is where its length says it ends.
    void Read(std::size_t offset, std::size_t end, std::size_t offsetSize) {
        unit_ = UnitState{};
        unit_.offset = offset;
        unit_.offsetSize = offsetSize;
        ByteReader reader(sections_.info.first(end), offset + (offsetSize == 8 ? 12 : 4));
        unit_.version = reader.U16();
        std::uint64_t abbrevOffset = 0;
        if (unit_.version == 5) {
            const std::uint8_t type = reader.U8();
            unit_.addressSize = reader.U8();
            abbrevOffset = reader.Fixed(offsetSize);
            if (type == 4 || type == 5) {
                reader.Skip(8); // skeleton and split units: the unit's id
            } else if (type != 1 && type != 3) {
                return; // type units hold no code
            }
        } else if (unit_.version >= 2 && unit_.version <= 4) {
            abbrevOffset = reader.Fixed(offsetSize);
            unit_.addressSize = reader.U8();
        } else {
            return;
        }
        if (!reader.Ok() || (unit_.addressSize != 4 && unit_.addressSize != 8)) {
            return;
        }
        const AbbrevTable& abbrevs = Abbrevs(abbrevOffset);
        ReadDies(reader, abbrevs);
    }

private:
    struct Level {
        std::uint32_t scope;      // the namespace or type its children are named in
        std::uint32_t node;       // the node its children's inlined calls are inlined into
        std::uint32_t openedNode; // the node this DIE opened, closed with its children
    };

    const AbbrevTable& Abbrevs(std::uint64_t offset) {
        if (!abbrevs_ || abbrevOffset_ != offset) {
            abbrevs_ = ReadAbbrevs(sections_.abbrev, offset);
            abbrevOffset_ = offset;
        }
        return *abbrevs_;
    }

    void ReadDies(ByteReader& reader, const AbbrevTable& abbrevs) {
        std::array<Level, kMaxDepth> levels;
        std::size_t depth = 0;
        Level current{kNone, kNone, kNone};
        bool first = true;
        while (reader.Ok() && !reader.AtEnd()) {
            const std::uint64_t dieOffset = reader.Offset();
            const std::uint64_t code = reader.Uleb();
            if (code == 0) {
                if (depth == 0) {
                    continue; // padding after the unit's DIE
                }
                Close(current);
                current = levels[--depth];
                continue;
            }
            const Abbrev* abbrev = abbrevs.Find(code);
            if (abbrev == nullptr) {
                break;
            }
            DieValues values;
            for (std::size_t i = 0; i < abbrev->attrCount; ++i) {
                const AttributeForm& attribute = abbrevs.attrs[abbrev->firstAttr + i];
                Value value;
                if (!ReadDwarfForm(reader, attribute.form, attribute.implicitConst, unit_, value)) {
                    Close(current);
                    while (depth > 0) {
                        current = levels[--depth];
                        Close(current);
                    }
                    return;
                }
                if (Value* slot = Slot(values, attribute.name)) {
                    *slot = value;
                }
            }
            if (first && (abbrev->tag == kTagCompileUnit || abbrev->tag == kTagPartialUnit)) {
                StartUnit(values);
            }
            first = false;
            Level inner = current;
            inner.openedNode = kNone;
            Handle(abbrev->tag, dieOffset, values, current, inner);
            if (abbrev->children) {
                if (depth == kMaxDepth) {
                    Close(inner);
                    break;
                }
                levels[depth++] = current;
                current = inner;
            } else {
                Close(inner);
            }
        }
        Close(current);
        while (depth > 0) {
            current = levels[--depth];
            Close(current);
        }
    }

    void Close(Level& level) noexcept {
        if (level.openedNode != kNone) {
            nodes_[level.openedNode].end = static_cast<std::uint32_t>(nodes_.size());
            level.openedNode = kNone;
        }
    }

    void StartUnit(const DieValues& values) {
        if (IsNumber(values.strOffsetsBase)) {
            unit_.strOffsetsBase = values.strOffsetsBase.number;
        }
        if (IsNumber(values.addrBase)) {
            unit_.addrBase = values.addrBase.number;
        }
        if (IsNumber(values.rnglistsBase)) {
            unit_.rnglistsBase = values.rnglistsBase.number;
        }
        if (IsNumber(values.stmtList)) {
            unit_.stmtList = values.stmtList.number;
        }
        unit_.baseAddress = Address(values.lowPc).value_or(0);
    }

    void Handle(std::uint64_t tag, std::uint64_t dieOffset, const DieValues& values,
                const Level& outer, Level& inner) {
        switch (tag) {
        case kTagNamespace:
        case kTagClass:
        case kTagStructure:
        case kTagUnion:
            inner.scope = AddScope(tag, dieOffset, values, outer.scope);
            break;
        case kTagSubprogram: {
            const std::uint32_t scope = AddScope(tag, dieOffset, values, outer.scope);
            const std::uint32_t node = AddNode(scope, kNone, values);
            if (node != kNone) {
                inner.node = node;
                inner.openedNode = node;
                const InlineTable::Node& added = nodes_[node];
                for (std::uint32_t i = 0; i < added.rangeCount; ++i) {
                    roots_.push_back(ranges_[added.firstRange + i]);
                }
            }
            break;
        }
        case kTagInlined: {
            if (outer.node == kNone) {
                break; // an inlined call outside every function with code
            }
            const std::uint32_t scope = AddScope(tag, dieOffset, values, outer.scope);
            const std::uint32_t node = AddNode(scope, outer.node, values);
            if (node != kNone) {
                inner.node = node;
                inner.openedNode = node;
            }
            break;
        }
        default:
            break;
        }
    }

    std::uint32_t AddScope(std::uint64_t tag, std::uint64_t dieOffset, const DieValues& values,
                           std::uint32_t parent) {
        InlineTable::Scope scope;
        scope.offset = dieOffset;
        scope.tag = static_cast<std::uint16_t>(tag);
        scope.parent = parent;
        scope.name = Text(values.name);
        scope.linkageName = Text(values.linkageName);
        scope.origin = Reference(values.origin);
        if (scope.origin == 0) {
            scope.origin = Reference(values.declaration);
        }
        if (IsNumber(values.declFile) && unit_.stmtList) {
            scope.declFile =
                lines_.UnitFile(*unit_.stmtList, values.declFile.number).value_or(kNone);
        }
        if (IsNumber(values.declLine) && values.declLine.number <= UINT32_MAX) {
            scope.declLine = static_cast<std::uint32_t>(values.declLine.number);
        }
        scopes_.push_back(scope);
        return static_cast<std::uint32_t>(scopes_.size() - 1);
    }

    // A node for a DIE with code inside the image; kNone for one without.
    std::uint32_t AddNode(std::uint32_t scope, std::uint32_t parent, const DieValues& values) {
        const std::size_t firstRange = ranges_.size();
        const auto node = static_cast<std::uint32_t>(nodes_.size());
        if (const auto low = Address(values.lowPc)) {
            std::optional<std::uint64_t> high;
            if (IsNumber(values.highPc)) {
                high = *low + values.highPc.number;
            } else {
                high = Address(values.highPc);
            }
            if (high) {
                AddRange(*low, *high, node);
            }
        } else if (values.ranges.kind != Kind::None) {
            ReadRanges(values.ranges, node);
        }
        if (ranges_.size() == firstRange) {
            return kNone;
        }
        InlineTable::Node added;
        added.scope = scope;
        added.parent = parent;
        added.end = node + 1;
        added.firstRange = static_cast<std::uint32_t>(firstRange);
        added.rangeCount = static_cast<std::uint32_t>(ranges_.size() - firstRange);
        if (IsNumber(values.callFile) && unit_.stmtList) {
            added.callFile =
                lines_.UnitFile(*unit_.stmtList, values.callFile.number).value_or(kNone);
        }
        if (IsNumber(values.callLine) && values.callLine.number <= UINT32_MAX) {
            added.callLine = static_cast<std::uint32_t>(values.callLine.number);
        }
        nodes_.push_back(added);
        return node;
    }

    void AddRange(std::uint64_t start, std::uint64_t end, std::uint32_t node) {
        // The linker leaves discarded code at 0, outside the image.
        if (start >= end || start < imageBase_ || end - imageBase_ > imageSize_) {
            return;
        }
        ranges_.push_back({static_cast<std::uint32_t>(start - imageBase_),
                           static_cast<std::uint32_t>(end - imageBase_), node});
    }

    void ReadRanges(const Value& value, std::uint32_t node) {
        if (unit_.version >= 5) {
            std::uint64_t offset = 0;
            if (value.kind == Kind::RangeIndex) {
                // The index picks an offset, relative to the base, from the table at the base.
                const std::uint64_t at = unit_.rnglistsBase + value.number * unit_.offsetSize;
                if (value.number > sections_.rnglists.size() || at >= sections_.rnglists.size()) {
                    return;
                }
                ByteReader table(sections_.rnglists, static_cast<std::size_t>(at));
                offset = unit_.rnglistsBase + table.Fixed(unit_.offsetSize);
                if (!table.Ok()) {
                    return;
                }
            } else if (IsNumber(value)) {
                offset = value.number;
            } else {
                return;
            }
            ReadRangeList(offset, node);
        } else if (IsNumber(value)) {
            ReadOldRanges(value.number, node);
        }
    }

    // A DWARF 5 range list (.debug_rnglists).
    void ReadRangeList(std::uint64_t offset, std::uint32_t node) {
        if (offset >= sections_.rnglists.size()) {
            return;
        }
        ByteReader reader(sections_.rnglists, static_cast<std::size_t>(offset));
        std::uint64_t base = unit_.baseAddress;
        for (std::size_t i = 0; i < kMaxRangesPerDie && reader.Ok(); ++i) {
            const std::uint8_t kind = reader.U8();
            std::optional<std::uint64_t> start;
            std::optional<std::uint64_t> end;
            switch (kind) {
            case 0: // end_of_list
                return;
            case 1: // base_addressx
                base = IndexedAddress(reader.Uleb()).value_or(0);
                continue;
            case 2: // startx_endx
                start = IndexedAddress(reader.Uleb());
                end = IndexedAddress(reader.Uleb());
                break;
            case 3: // startx_length
                start = IndexedAddress(reader.Uleb());
                end = start.value_or(0) + reader.Uleb();
                break;
            case 4: // offset_pair
                start = base + reader.Uleb();
                end = base + reader.Uleb();
                break;
            case 5: // base_address
                base = reader.Fixed(unit_.addressSize);
                continue;
            case 6: // start_end
                start = reader.Fixed(unit_.addressSize);
                end = reader.Fixed(unit_.addressSize);
                break;
            case 7: // start_length
                start = reader.Fixed(unit_.addressSize);
                end = *start + reader.Uleb();
                break;
            default:
                return;
            }
            if (reader.Ok() && start && end) {
                AddRange(*start, *end, node);
            }
        }
    }

    // A range list of DWARF 2 to 4 (.debug_ranges).
    void ReadOldRanges(std::uint64_t offset, std::uint32_t node) {
        if (offset >= sections_.ranges.size()) {
            return;
        }
        ByteReader reader(sections_.ranges, static_cast<std::size_t>(offset));
        const std::uint64_t largest = unit_.addressSize == 4 ? UINT32_MAX : UINT64_MAX;
        std::uint64_t base = unit_.baseAddress;
        for (std::size_t i = 0; i < kMaxRangesPerDie; ++i) {
            const std::uint64_t start = reader.Fixed(unit_.addressSize);
            const std::uint64_t end = reader.Fixed(unit_.addressSize);
            if (!reader.Ok() || (start == 0 && end == 0)) {
                return;
            }
            if (start == largest) {
                base = end;
                continue;
            }
            AddRange(base + start, base + end, node);
        }
    }

    std::optional<std::uint64_t> IndexedAddress(std::uint64_t index) const noexcept {
        const std::uint64_t at = unit_.addrBase + index * unit_.addressSize;
        if (index > sections_.addr.size() || at >= sections_.addr.size()) {
            return std::nullopt;
        }
        ByteReader reader(sections_.addr, static_cast<std::size_t>(at));
        const std::uint64_t address = reader.Fixed(unit_.addressSize);
        return reader.Ok() ? std::optional(address) : std::nullopt;
    }

    std::optional<std::uint64_t> Address(const Value& value) const noexcept {
        if (value.kind == Kind::Address) {
            return value.number;
        }
        if (value.kind == Kind::AddressIndex) {
            return IndexedAddress(value.number);
        }
        return std::nullopt;
    }

    std::string_view Text(const Value& value) const noexcept {
        switch (value.kind) {
        case Kind::String:
            return value.text;
        case Kind::StringOffset:
            return CStringAt(sections_.str, value.number).value_or(std::string_view());
        case Kind::LineString:
            return CStringAt(sections_.lineStr, value.number).value_or(std::string_view());
        case Kind::StringIndex: {
            const std::uint64_t at = unit_.strOffsetsBase + value.number * unit_.offsetSize;
            if (value.number > sections_.strOffsets.size() || at >= sections_.strOffsets.size()) {
                return {};
            }
            ByteReader reader(sections_.strOffsets, static_cast<std::size_t>(at));
            const std::uint64_t offset = reader.Fixed(unit_.offsetSize);
            return reader.Ok() ? CStringAt(sections_.str, offset).value_or(std::string_view())
                               : std::string_view();
        }
        default:
            return {};
        }
    }

    // A DIE's offset in .debug_info; 0 for none (no DIE can lie at 0).
    std::uint64_t Reference(const Value& value) const noexcept {
        if (value.kind == Kind::UnitRef) {
            return value.number <= sections_.info.size() ? unit_.offset + value.number : 0;
        }
        return value.kind == Kind::InfoRef ? value.number : 0;
    }

    const DwarfInfoSections& sections_;
    std::uint64_t imageBase_;
    std::uint32_t imageSize_;
    const DwarfLineTable& lines_;
    std::vector<InlineTable::Scope>& scopes_;
    std::vector<InlineTable::Node>& nodes_;
    std::vector<InlineTable::Range>& ranges_;
    std::vector<InlineTable::Range>& roots_;
    UnitState unit_;
    std::optional<AbbrevTable> abbrevs_;
    std::uint64_t abbrevOffset_ = 0;
};

std::span<const std::uint8_t> Section(const PeImage& image, std::string_view name) {
    const PeSection* section = image.FindSection(name);
    return section != nullptr ? image.SectionData(*section) : std::span<const std::uint8_t>();
}

} // namespace

DwarfInfoSections DwarfInfoSections::Of(const PeImage& image) {
    DwarfInfoSections sections;
    sections.info = Section(image, ".debug_info");
    sections.abbrev = Section(image, ".debug_abbrev");
    sections.str = Section(image, ".debug_str");
    sections.lineStr = Section(image, ".debug_line_str");
    sections.strOffsets = Section(image, ".debug_str_offsets");
    sections.addr = Section(image, ".debug_addr");
    sections.ranges = Section(image, ".debug_ranges");
    sections.rnglists = Section(image, ".debug_rnglists");
    return sections;
}

InlineTable InlineTable::Read(const PeImage& image, const DwarfLineTable& lines) {
    return Read(DwarfInfoSections::Of(image), image.ImageBase(), image.SizeOfImage(), lines);
}

InlineTable InlineTable::Read(const DwarfInfoSections& sections, std::uint64_t imageBase,
                              std::uint32_t imageSize, const DwarfLineTable& lines) {
    InlineTable table;
    UnitReader unitReader(sections, imageBase, imageSize, lines, table.scopes_, table.nodes_,
                          table.ranges_, table.roots_);
    ByteReader reader(sections.info);
    while (reader.Remaining() >= 4) {
        const std::size_t offset = reader.Offset();
        std::uint64_t length = 0;
        std::size_t offsetSize = 4;
        if (!ReadDwarfUnitLength(reader, length, offsetSize) || length > reader.Remaining()) {
            break;
        }
        reader.Skip(length);
        unitReader.Read(offset, reader.Offset(), offsetSize);
    }
    table.rootNodes_ = 0;
    for (const Node& node : table.nodes_) {
        table.rootNodes_ += node.parent == kNone ? 1 : 0;
    }
    std::stable_sort(table.roots_.begin(), table.roots_.end(),
                     [](const Range& a, const Range& b) { return a.start < b.start; });
    return table;
}

std::string InlineTable::NameOf(std::uint32_t index, bool demangle) const {
    for (int hop = 0; hop < kMaxOriginHops && index < scopes_.size(); ++hop) {
        const Scope& scope = scopes_[index];
        // A C++ name demangles to the whole signature. Other linkage names are the C name with
        // a stdcall suffix ("wWinMain@16"), which debuggers do not show.
        if (scope.linkageName.starts_with("_Z")) {
            return demangle ? DisplaySymbolName(WithoutStdcallSuffix(scope.linkageName), false)
                            : std::string(scope.linkageName);
        }
        if (!scope.name.empty()) {
            // Namespaces and types as the demangler would show them.
            std::string name(scope.name);
            std::uint32_t parent = scope.parent;
            for (int level = 0; level < kMaxScopeDepth && parent < scopes_.size(); ++level) {
                const Scope& outer = scopes_[parent];
                const std::string_view part =
                    !outer.name.empty()
                        ? outer.name
                        : (outer.tag == kTagNamespace ? std::string_view("(anonymous namespace)")
                                                      : std::string_view("{unnamed type}"));
                name.insert(0, "::");
                name.insert(0, part);
                parent = outer.parent;
            }
            return name;
        }
        if (!scope.linkageName.empty()) {
            return std::string(WithoutStdcallSuffix(scope.linkageName));
        }
        index = Origin(index);
    }
    return {};
}

std::uint32_t InlineTable::Origin(std::uint32_t index) const noexcept {
    const std::uint64_t origin = scopes_[index].origin;
    const auto it =
        std::lower_bound(scopes_.begin(), scopes_.end(), origin,
                         [](const Scope& s, std::uint64_t offset) { return s.offset < offset; });
    if (origin == 0 || it == scopes_.end() || it->offset != origin) {
        return kNone;
    }
    return static_cast<std::uint32_t>(it - scopes_.begin());
}

std::string InlineTable::NodeName(std::uint32_t node, bool demangle) const {
    return node < nodes_.size() ? NameOf(nodes_[node].scope, demangle) : std::string();
}

std::pair<std::uint32_t, std::uint32_t> InlineTable::NodeDeclaration(std::uint32_t node) const {
    std::uint32_t index = node < nodes_.size() ? nodes_[node].scope : kNone;
    for (int hop = 0; hop < kMaxOriginHops && index < scopes_.size(); ++hop) {
        if (scopes_[index].declLine != 0) {
            return {scopes_[index].declFile, scopes_[index].declLine};
        }
        index = Origin(index);
    }
    return {kNone, 0};
}

void InlineTable::Path(std::uint32_t rva, std::vector<std::uint32_t>& path) const {
    path.clear();
    const auto contains = [&](std::uint32_t node) {
        const Node& n = nodes_[node];
        for (std::uint32_t i = 0; i < n.rangeCount; ++i) {
            const Range& range = ranges_[n.firstRange + i];
            if (rva >= range.start && rva < range.end) {
                return true;
            }
        }
        return false;
    };
    // Functions do not overlap, so the one that holds the address starts last before it; a few
    // more are looked at in case bad input has them overlap.
    auto it = std::upper_bound(roots_.begin(), roots_.end(), rva,
                               [](std::uint32_t value, const Range& r) { return value < r.start; });
    std::uint32_t root = kNone;
    for (int tries = 0; tries < 16 && it != roots_.begin(); ++tries) {
        --it;
        if (rva < it->end) {
            root = it->node;
            break;
        }
    }
    if (root == kNone) {
        return;
    }
    // Down the subtree: the calls inlined into the innermost node found so far follow it.
    path.push_back(root);
    for (std::uint32_t i = root + 1; i < nodes_[root].end && i < nodes_.size(); ++i) {
        if (nodes_[i].parent != path.back()) {
            continue;
        }
        if (contains(i)) {
            path.push_back(i);
        } else if (nodes_[i].end > i + 1) {
            i = nodes_[i].end - 1; // skip the subtree
        }
    }
}

void InlineTable::Describe(std::uint32_t rva, const DwarfLineTable& lines,
                           std::vector<InlineFrame>& chain, bool demangle) const {
    chain.clear();
    std::vector<std::uint32_t> path;
    Path(rva, path);
    if (path.empty()) {
        return;
    }
    InlineFrame innermost;
    innermost.function = NameOf(nodes_[path.back()].scope, demangle);
    innermost.inlined = path.size() > 1;
    if (const auto line = lines.Find(rva)) {
        innermost.unit = lines.File(line->file).Path();
        if (line->line != 0) {
            innermost.line = line->line;
        }
    }
    chain.push_back(std::move(innermost));
    for (std::size_t k = path.size() - 1; k > 0; --k) {
        const Node& call = nodes_[path[k]];
        InlineFrame frame;
        frame.function = NameOf(nodes_[path[k - 1]].scope, demangle);
        frame.inlined = k - 1 > 0;
        if (call.callFile != kNone) {
            frame.unit = lines.File(call.callFile).Path();
        }
        if (call.callLine != 0) {
            frame.line = call.callLine;
        }
        chain.push_back(std::move(frame));
    }
}

} // namespace core
