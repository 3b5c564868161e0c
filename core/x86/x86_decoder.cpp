#include "core/x86/x86_decoder.h"

#include "core/text_writer.h"
#include "core/x86/x86_tables.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace core {
namespace {

using namespace x86;

// The decoded instruction, before it becomes text.

struct Memory {
    Size size = sNone;
    const char* base = nullptr;
    const char* index = nullptr;
    std::uint8_t scale = 1;
    std::int32_t disp = 0;
    bool hasDisp = false;
    bool absolute = false; // a bare offset: "ds:0x1234"
    int segment = -1;      // explicit segment register, -1 for the default
};

struct Operand {
    enum Type : std::uint8_t { kNone, kText, kMemory, kImmediate, kFar } type = kNone;
    const char* text = nullptr;
    Memory memory;
    std::uint32_t value = 0;
    std::uint16_t selector = 0;
};

// Immediates and displacements as objdump writes them: "0x" and lower-case digits.
void AppendNumber(TextWriter& out, std::uint32_t value) {
    out.Append("0x");
    out.AppendLowerHex(value);
}

// Ends the text with its zero and counts it into the result.
X86Instruction EndText(X86Instruction result, const TextWriter& out, std::span<char> text) {
    if (!text.empty()) {
        text[out.Size()] = '\0';
    }
    result.textSize = out.Size();
    return result;
}

constexpr const char* PrefixName(std::uint8_t prefix) {
    switch (prefix) {
    case 0x26:
        return "es";
    case 0x2e:
        return "cs";
    case 0x36:
        return "ss";
    case 0x3e:
        return "ds";
    case 0x64:
        return "fs";
    case 0x65:
        return "gs";
    case 0x66:
        return "data16";
    case 0x67:
        return "addr16";
    case 0xf0:
        return "lock";
    case 0xf2:
        return "repnz";
    default:
        return "repz";
    }
}

constexpr int SegmentOfPrefix(std::uint8_t prefix) {
    switch (prefix) {
    case 0x26:
        return 0;
    case 0x2e:
        return 1;
    case 0x36:
        return 2;
    case 0x3e:
        return 3;
    case 0x64:
        return 4;
    case 0x65:
        return 5;
    default:
        return -1;
    }
}

constexpr std::size_t kMaxPrefixes = 14;

class Decoder {
public:
    Decoder(std::span<const std::uint8_t> code, std::uint32_t address)
        : bytes_(code.data()), size_(code.size()), address_(address) {}

    X86Instruction Run(std::span<char> text);

private:
    enum class Failure { kNone, kTruncated, kTooLong, kInvalid };

    // Input.
    bool Fetch(std::uint8_t& byte);
    // A byte ahead of the next one to fetch, within both limits.
    bool Peek(std::size_t ahead, std::uint8_t& byte) const {
        const std::size_t at = pos_ + ahead;
        if (at >= size_ || at >= kMaxX86InstructionLength) {
            return false;
        }
        byte = bytes_[at];
        return true;
    }
    bool Fetch16(std::uint16_t& value);
    bool Fetch32(std::uint32_t& value);
    bool FetchImmediate(Size size, std::uint32_t& value);
    bool Invalid() {
        failure_ = Failure::kInvalid;
        return false;
    }

    // Decoding.
    bool Decode();
    bool EndAtFwait() {
        failure_ = Failure::kNone;
        pos_ = fwaitEnd_;
        prefixCount_ = fwaitPrefixes_;
        segIndex_ = opIndex_ = adIndex_ = repIndex_ = -1;
        SetName("fwait");
        return true;
    }
    bool DecodeEntry(const Entry& entry, std::uint8_t opcode);
    void ApplyLockElision(std::uint16_t flags);
    bool DecodeOperands(const OperandForm* specs, std::uint8_t opcode);
    bool DecodeOperand(const OperandForm& form, std::uint8_t opcode, Operand& out);
    bool DecodeSpecial(std::uint8_t which, std::uint8_t opcode);
    bool DecodeHintNop(std::uint8_t opcode);
    bool DecodeSse(const SseRow& row, std::uint8_t opcode);
    bool DecodeX87(std::uint8_t escape, bool waited);
    bool DecodeTwoByte();
    bool ReadModRM();
    bool DecodeMemory(Size size, Memory& memory);
    bool AddOperand(const OperandForm& form, std::uint8_t opcode) {
        if (operandCount_ >= 3) {
            return Invalid();
        }
        return DecodeOperand(form, opcode, operands_[operandCount_++]);
    }
    void AddText(const char* text) {
        Operand& op = operands_[operandCount_++];
        op.type = Operand::kText;
        op.text = text;
    }
    void AddImmediate(std::uint32_t value) {
        Operand& op = operands_[operandCount_++];
        op.type = Operand::kImmediate;
        op.value = value;
    }
    // The mandatory prefix an SSE instruction selects: 0 none, 0x66, 0xf3 or 0xf2. F2 and F3
    // take precedence over 66; of F2 and F3 the last one counts.
    std::uint8_t MandatoryPrefix() const {
        if (repIndex_ >= 0) {
            return prefixes_[repIndex_];
        }
        return opIndex_ >= 0 ? 0x66 : 0;
    }
    void ConsumeMandatory(std::uint8_t prefix) {
        if (prefix == 0x66) {
            opConsumed_ = true;
        } else if (prefix != 0) {
            repConsumed_ = true;
        }
    }
    bool HasLock() const {
        return std::find(prefixes_, prefixes_ + prefixCount_, 0xf0) != prefixes_ + prefixCount_;
    }
    // "(bad)" for an instruction whose table entry exists but whose ModRM form objdump rejects
    // after its first opcode byte.
    bool ShortBad() {
        shortBad_ = true;
        return Invalid();
    }
    Size OperandSize() {
        opUsed_ = true;
        return op16_ ? sW : sD;
    }
    void SetName(const char* name) { name_ = name; }
    void SetComposedName(const char* head, const char* tail);

    // Output.
    void Render(TextWriter& out) const;
    void RenderPrefixes(TextWriter& out, bool dataOnly) const;
    void RenderOperand(TextWriter& out, const Operand& op) const;

    const std::uint8_t* bytes_;
    std::size_t size_;
    std::uint32_t address_;
    std::size_t pos_ = 0;
    Failure failure_ = Failure::kNone;

    std::uint8_t prefixes_[kMaxPrefixes] = {};
    std::size_t prefixCount_ = 0;
    int segIndex_ = -1; // the last segment prefix
    int opIndex_ = -1;  // the last 66
    int adIndex_ = -1;  // the last 67
    int repIndex_ = -1; // the last F2 or F3
    int lastF2_ = -1;
    int lastF3_ = -1;
    bool op16_ = false;
    bool ad16_ = false;
    bool segUsed_ = false;
    bool opUsed_ = false;
    bool opConsumed_ = false; // 66 as a mandatory prefix
    bool opShown_ = false;    // 66 reads "data16" even where it sets the operand size
    bool adUsed_ = false;
    bool repConsumed_ = false;        // F2/F3 as a mandatory prefix or part of the instruction
    const char* repName_ = nullptr;   // how a used F2/F3 reads ("rep", "bnd", ...)
    const char* stringRep_ = nullptr; // a string instruction: how the last F3 in front reads
    bool bndCapable_ = false;         // a branch: the last F2 in front reads "bnd"
    bool lockConsumed_ = false;       // lock as part of a control register number

    std::size_t opcodeEnd_ = 0;   // where the opcode bytes end, for "(bad)"
    std::size_t opcodeStart_ = 0; // where the first opcode byte lies
    bool bogus_ = false;          // decoded to its end, but shown as data
    bool shortBad_ = false;       // "(bad)" covers only the prefixes and the first opcode byte
    // fwait (9B) in front of an x87 instruction merges with it; any other instruction after
    // it leaves a plain "fwait" that ends at the first 9B.
    std::size_t fwaitEnd_ = 0;
    std::size_t fwaitPrefixes_ = 0;
    bool invalidTakesOperands_ = false; // an x87 "(bad)" also covers its ModRM operand

    bool haveModrm_ = false;
    std::uint8_t mod_ = 0, reg_ = 0, rm_ = 0;

    const char* name_ = nullptr;
    char composed_[24] = {};
    Operand operands_[3];
    int operandCount_ = 0;
    bool hasTarget_ = false;
    std::uint32_t target_ = 0;
};

bool Decoder::Fetch(std::uint8_t& byte) {
    // The 15-byte limit first, so that what lies beyond it never matters.
    if (pos_ >= kMaxX86InstructionLength) {
        failure_ = Failure::kTooLong;
        return false;
    }
    if (pos_ >= size_) {
        failure_ = Failure::kTruncated;
        return false;
    }
    byte = bytes_[pos_++];
    return true;
}

bool Decoder::Fetch16(std::uint16_t& value) {
    std::uint8_t lo = 0, hi = 0;
    if (!Fetch(lo) || !Fetch(hi)) {
        return false;
    }
    value = static_cast<std::uint16_t>(lo | (hi << 8));
    return true;
}

bool Decoder::Fetch32(std::uint32_t& value) {
    std::uint16_t lo = 0, hi = 0;
    if (!Fetch16(lo) || !Fetch16(hi)) {
        return false;
    }
    value = lo | (static_cast<std::uint32_t>(hi) << 16);
    return true;
}

bool Decoder::FetchImmediate(Size size, std::uint32_t& value) {
    if (size == sB) {
        std::uint8_t b = 0;
        if (!Fetch(b)) {
            return false;
        }
        value = b;
        return true;
    }
    if (size == sW || ((size == sZ || size == sV) && OperandSize() == sW)) {
        std::uint16_t w = 0;
        if (!Fetch16(w)) {
            return false;
        }
        value = w;
        return true;
    }
    return Fetch32(value);
}

void Decoder::SetComposedName(const char* head, const char* tail) {
    std::size_t n = 0;
    for (const char* p = head; *p != '\0' && n + 1 < sizeof composed_; ++p) {
        composed_[n++] = *p;
    }
    for (const char* p = tail; *p != '\0' && n + 1 < sizeof composed_; ++p) {
        composed_[n++] = *p;
    }
    composed_[n] = '\0';
    name_ = composed_;
}

bool Decoder::ReadModRM() {
    if (haveModrm_) {
        return true;
    }
    std::uint8_t modrm = 0;
    if (!Fetch(modrm)) {
        return false;
    }
    haveModrm_ = true;
    mod_ = modrm >> 6;
    reg_ = (modrm >> 3) & 7;
    rm_ = modrm & 7;
    return true;
}

bool Decoder::DecodeMemory(Size size, Memory& memory) {
    memory = Memory{};
    memory.size = size;
    if (segIndex_ >= 0) {
        memory.segment = SegmentOfPrefix(prefixes_[segIndex_]);
        segUsed_ = true;
    }
    if (adIndex_ >= 0) {
        adUsed_ = true;
    }
    if (ad16_) {
        static constexpr const char* kBase[8] = {"bx", "bx", "bp", "bp", "si", "di", "bp", "bx"};
        static constexpr const char* kIndex[8] = {"si",    "di",    "si",    "di",
                                                  nullptr, nullptr, nullptr, nullptr};
        if (mod_ == 0 && rm_ == 6) {
            std::uint16_t disp = 0;
            if (!Fetch16(disp)) {
                return false;
            }
            memory.absolute = true;
            memory.disp = disp;
            return true;
        }
        memory.base = kBase[rm_];
        memory.index = kIndex[rm_];
        if (mod_ == 1) {
            std::uint8_t disp = 0;
            if (!Fetch(disp)) {
                return false;
            }
            memory.disp = static_cast<std::int8_t>(disp);
            memory.hasDisp = true;
        } else if (mod_ == 2) {
            std::uint16_t disp = 0;
            if (!Fetch16(disp)) {
                return false;
            }
            memory.disp = static_cast<std::int16_t>(disp);
            memory.hasDisp = true;
        }
        return true;
    }

    bool disp32 = mod_ == 2;
    if (rm_ == 4) {
        std::uint8_t sib = 0;
        if (!Fetch(sib)) {
            return false;
        }
        const std::uint8_t scale = sib >> 6, index = (sib >> 3) & 7, base = sib & 7;
        if (base == 5 && mod_ == 0) {
            disp32 = true;
        } else {
            memory.base = kReg32[base];
        }
        memory.scale = static_cast<std::uint8_t>(1u << scale);
        if (index != 4) {
            memory.index = kReg32[index];
        } else if (memory.base != kReg32[4] || scale != 0) {
            // A SIB byte without an index that was not needed for esp shows as "eiz".
            memory.index = "eiz";
        }
        if (base == 5 && mod_ == 0) {
            memory.hasDisp = true;
        }
    } else if (rm_ == 5 && mod_ == 0) {
        std::uint32_t disp = 0;
        if (!Fetch32(disp)) {
            return false;
        }
        memory.absolute = true;
        memory.disp = static_cast<std::int32_t>(disp);
        return true;
    } else {
        memory.base = kReg32[rm_];
    }
    if (mod_ == 1) {
        std::uint8_t disp = 0;
        if (!Fetch(disp)) {
            return false;
        }
        memory.disp = static_cast<std::int8_t>(disp);
        memory.hasDisp = true;
    } else if (disp32) {
        std::uint32_t disp = 0;
        if (!Fetch32(disp)) {
            return false;
        }
        memory.disp = static_cast<std::int32_t>(disp);
        memory.hasDisp = true;
    }
    return true;
}

const char* RegisterName(Size size, std::uint8_t number) {
    switch (size) {
    case sB:
        return kReg8[number];
    case sW:
        return kReg16[number];
    default:
        return kReg32[number];
    }
}

bool Decoder::DecodeOperand(const OperandForm& form, std::uint8_t opcode, Operand& out) {
    Size size = form.size;
    if (size == sV) {
        size = OperandSize();
    }
    switch (form.kind) {
    case kNo:
        return true;
    case kE:
    case kM:
    case kQ:
    case kW:
    case kBndM:
        if (!ReadModRM()) {
            return false;
        }
        if (mod_ == 3) {
            if (form.kind == kM) {
                return Invalid();
            }
            out.type = Operand::kText;
            if (form.kind == kBndM) {
                out.text = kBoundReg[rm_ & 3]; // one above bnd3 makes the instruction data
            } else if (form.kind == kQ) {
                out.text = kMmx[rm_];
            } else if (form.kind == kW) {
                out.text = kXmm[rm_];
            } else if (size == sRvMw) {
                out.text = RegisterName(OperandSize(), rm_);
            } else if (size == sRdMw) {
                out.text = kReg32[rm_];
            } else {
                out.text = RegisterName(size, rm_);
            }
            return true;
        }
        if (size == sRvMw || size == sRdMw) {
            size = sW;
        } else if (size == sP || size == sA) {
            OperandSize();
        }
        out.type = Operand::kMemory;
        return DecodeMemory(size, out.memory);
    case kG:
        if (!ReadModRM()) {
            return false;
        }
        out.type = Operand::kText;
        out.text = RegisterName(size, reg_);
        return true;
    case kBnd:
        if (!ReadModRM()) {
            return false;
        }
        out.type = Operand::kText;
        out.text = kBoundReg[reg_ & 3];
        return true;
    case kP:
    case kV:
        if (!ReadModRM()) {
            return false;
        }
        out.type = Operand::kText;
        out.text = form.kind == kP ? kMmx[reg_] : kXmm[reg_];
        return true;
    case kN:
    case kU:
        if (!ReadModRM()) {
            return false;
        }
        if (mod_ != 3) {
            return Invalid();
        }
        out.type = Operand::kText;
        out.text = form.kind == kN ? kMmx[rm_] : kXmm[rm_];
        return true;
    case kI: {
        std::uint32_t value = 0;
        if (!FetchImmediate(size, value)) {
            return false;
        }
        out.type = Operand::kImmediate;
        out.value = value;
        return true;
    }
    case kIs: {
        std::uint8_t b = 0;
        if (!Fetch(b)) {
            return false;
        }
        std::uint32_t value = static_cast<std::uint32_t>(static_cast<std::int8_t>(b));
        if (size == sW) {
            value &= 0xffff;
        }
        out.type = Operand::kImmediate;
        out.value = value;
        return true;
    }
    case kJ: {
        std::uint32_t disp = 0;
        if (form.size == sB) {
            std::uint8_t b = 0;
            if (!Fetch(b)) {
                return false;
            }
            disp = static_cast<std::uint32_t>(static_cast<std::int8_t>(b));
        } else if (OperandSize() == sW) {
            std::uint16_t w = 0;
            if (!Fetch16(w)) {
                return false;
            }
            disp = static_cast<std::uint32_t>(static_cast<std::int16_t>(w));
        } else if (!Fetch32(disp)) {
            return false;
        }
        std::uint32_t target = address_ + static_cast<std::uint32_t>(pos_) + disp;
        if (form.size != sB && op16_) {
            target &= 0xffff;
        }
        hasTarget_ = true;
        target_ = target;
        out.type = Operand::kImmediate;
        out.value = target;
        return true;
    }
    case kA: {
        std::uint32_t offset = 0;
        std::uint16_t selector = 0;
        if (!FetchImmediate(sZ, offset) || !Fetch16(selector)) {
            return false;
        }
        out.type = Operand::kFar;
        out.value = offset;
        out.selector = selector;
        return true;
    }
    case kR:
        out.type = Operand::kText;
        out.text = RegisterName(size, form.num);
        return true;
    case kZ:
        out.type = Operand::kText;
        out.text = RegisterName(size, opcode & 7);
        return true;
    case kO: {
        // objdump reads a 16-bit offset after 67 but still shows the prefix.
        std::uint32_t offset = 0;
        if (ad16_) {
            std::uint16_t w = 0;
            if (!Fetch16(w)) {
                return false;
            }
            offset = w;
        } else if (!Fetch32(offset)) {
            return false;
        }
        out.type = Operand::kMemory;
        out.memory = Memory{};
        out.memory.absolute = true;
        out.memory.disp = static_cast<std::int32_t>(offset);
        if (segIndex_ >= 0) {
            out.memory.segment = SegmentOfPrefix(prefixes_[segIndex_]);
            segUsed_ = true;
        }
        return true;
    }
    case kSw:
        if (!ReadModRM()) {
            return false;
        }
        // objdump decodes the two missing segment registers as "?": data of the full length.
        bogus_ = bogus_ || reg_ > 5;
        out.type = Operand::kText;
        out.text = kSegReg[reg_];
        return true;
    case kSeg:
        out.type = Operand::kText;
        out.text = kSegReg[form.num];
        return true;
    case kCr:
    case kDr:
    case kTr: {
        static constexpr const char* kCrName[16] = {"cr0",  "cr1",  "cr2",  "cr3", "cr4",  "cr5",
                                                    "cr6",  "cr7",  "cr8",  "cr9", "cr10", "cr11",
                                                    "cr12", "cr13", "cr14", "cr15"};
        static constexpr const char* kDrName[8] = {"dr0", "dr1", "dr2", "dr3",
                                                   "dr4", "dr5", "dr6", "dr7"};
        static constexpr const char* kTrName[8] = {"tr0", "tr1", "tr2", "tr3",
                                                   "tr4", "tr5", "tr6", "tr7"};
        if (!ReadModRM()) {
            return false;
        }
        out.type = Operand::kText;
        if (form.kind == kCr) {
            // lock in front selects control registers 8 to 15 (an alternative to REX.R).
            lockConsumed_ = HasLock();
            out.text = kCrName[reg_ + (lockConsumed_ ? 8 : 0)];
        } else {
            out.text = form.kind == kDr ? kDrName[reg_] : kTrName[reg_];
        }
        return true;
    }
    case kRd:
        if (!ReadModRM()) {
            return false;
        }
        out.type = Operand::kText;
        out.text = kReg32[rm_];
        return true;
    case kX:
    case kY:
    case kXlat: {
        out.type = Operand::kMemory;
        out.memory = Memory{};
        out.memory.size = form.kind == kXlat ? sB : size;
        if (adIndex_ >= 0) {
            adUsed_ = true;
        }
        if (form.kind == kY) {
            out.memory.segment = 0;
            out.memory.base = ad16_ ? "di" : "edi";
            return true;
        }
        out.memory.segment = 3;
        if (segIndex_ >= 0) {
            out.memory.segment = SegmentOfPrefix(prefixes_[segIndex_]);
            segUsed_ = true;
        }
        if (form.kind == kXlat) {
            out.memory.base = ad16_ ? "bx" : "ebx";
        } else {
            out.memory.base = ad16_ ? "si" : "esi";
        }
        return true;
    }
    case kOne:
        out.type = Operand::kText;
        out.text = "1";
        return true;
    }
    return Invalid();
}

bool Decoder::DecodeOperands(const OperandForm* specs, std::uint8_t opcode) {
    for (int i = 0; i < 3 && specs[i].kind != kNo; ++i) {
        if (!AddOperand(specs[i], opcode)) {
            return false;
        }
    }
    return true;
}

bool Decoder::DecodeEntry(const Entry& entry, std::uint8_t opcode) {
    if (entry.flags & fBad) {
        return Invalid();
    }
    if (entry.flags & fSpecial) {
        return DecodeSpecial(entry.aux, opcode);
    }
    if ((entry.flags & fRep) || (entry.flags & fRepZ)) {
        stringRep_ = (entry.flags & fRepZ) ? "repz" : "rep";
        if (repIndex_ >= 0) {
            repConsumed_ = true;
            repName_ = prefixes_[repIndex_] == 0xf2 ? "repnz" : stringRep_;
        }
    }
    const OperandForm* specs = entry.op;
    const char* name = entry.name;
    std::uint16_t flags = entry.flags;
    if (entry.flags & fGroup) {
        if (!ReadModRM()) {
            return false;
        }
        const Entry& member = kGroups[entry.aux][reg_];
        if (member.name == nullptr) {
            return Invalid();
        }
        name = member.name;
        flags = static_cast<std::uint16_t>(flags | member.flags);
        if (member.op[0].kind != kNo) {
            specs = member.op;
        }
        if (entry.aux == gUnary) {
            if (!AddOperand(specs[0], opcode)) {
                return false;
            }
            if (reg_ < 2 && !AddOperand(specs[0].size == sB ? Ib : Iz, opcode)) {
                return false;
            }
            SetName(name);
            ApplyLockElision(flags);
            return true;
        }
    }
    if (!DecodeOperands(specs, opcode)) {
        return false;
    }
    if (name == nullptr) {
        // Conditional forms named by their condition: jcc, cmovcc, setcc.
        const char* head = specs[0].kind == kJ ? "j" : specs[0].kind == kG ? "cmov" : "set";
        SetComposedName(head, kCond[entry.aux]);
    } else {
        SetName(name);
    }
    if ((flags & fW) && op16_) {
        opUsed_ = true;
        SetComposedName(name_, "w");
    }
    if (flags & fBnd) {
        bndCapable_ = true;
        if (repIndex_ >= 0 && prefixes_[repIndex_] == 0xf2) {
            repConsumed_ = true;
            repName_ = "bnd";
        }
    }
    ApplyLockElision(flags);
    return true;
}

void Decoder::ApplyLockElision(std::uint16_t flags) {
    if (repIndex_ < 0 || repConsumed_ || operandCount_ == 0 ||
        operands_[0].type != Operand::kMemory) {
        return;
    }
    // Hardware lock elision: F2/F3 on a locked store (xchg locks by itself), F3 on a mov.
    const bool release = prefixes_[repIndex_] == 0xf3;
    const bool xchg = (flags & fLock) && (flags & fRelease);
    if (((flags & fLock) && (HasLock() || xchg)) || ((flags & fRelease) && release)) {
        repConsumed_ = true;
        repName_ = release ? "xrelease" : "xacquire";
    }
}

bool Decoder::DecodeSse(const SseRow& row, std::uint8_t opcode) {
    const std::uint8_t prefix = MandatoryPrefix();
    const Entry* entry = &row.none;
    if (prefix == 0x66) {
        entry = &row.p66;
    } else if (prefix == 0xf3) {
        entry = &row.pf3;
    } else if (prefix == 0xf2) {
        entry = &row.pf2;
    }
    if (entry->name == nullptr) {
        return Invalid();
    }
    if (opcode == 0xe7 || opcode == 0xf7 || (opcode == 0xd6 && prefix >= 0xf2) ||
        ((opcode == 0x78 || opcode == 0x79) && prefix != 0)) {
        // objdump rejects these ModRM forms after the first opcode byte.
        if (!ReadModRM()) {
            return false;
        }
        const bool wantsRegister = opcode != 0xe7;
        if ((mod_ == 3) != wantsRegister) {
            return opcode == 0xe7 && prefix != 0 ? Invalid() : ShortBad();
        }
        if (opcode == 0x78 || opcode == 0x79) {
            return Invalid(); // SSE4a extrq, insertq: not decoded
        }
    }
    ConsumeMandatory(prefix);
    if (!DecodeOperands(entry->op, opcode)) {
        return false;
    }
    SetName(entry->name);
    return true;
}

bool Decoder::DecodeTwoByte() {
    std::uint8_t opcode = 0;
    if (!Fetch(opcode)) {
        return false;
    }
    opcodeEnd_ = pos_;
    const Entry& entry = kTwoByteMap[opcode];
    if (entry.flags & fSse) {
        return DecodeSse(kSseRows[entry.aux], opcode);
    }
    return DecodeEntry(entry, opcode);
}

bool Decoder::DecodeX87(std::uint8_t escape, bool waited) {
    if (!ReadModRM()) {
        return false;
    }
    const int e = escape - 0xd8;
    if (mod_ != 3) {
        const X87Memory& form = kX87Memory[e][reg_];
        Operand& op = operands_[operandCount_++];
        op.type = Operand::kMemory;
        if (!DecodeMemory(form.size, op.memory)) {
            return false;
        }
        if (form.name == nullptr) {
            invalidTakesOperands_ = true;
            return Invalid();
        }
        const bool noWait = form.name[1] == 'n' && form.name[2] != 'o';
        if (waited && noWait) {
            // fwait + fnstenv, fnstcw, fnsave, fnstsw read as fstenv, fstcw, fsave, fstsw.
            SetComposedName("f", form.name + 2);
        } else {
            SetName(form.name);
        }
        if (form.size == sNone && op16_) {
            // The 14-byte environment and 94-byte state forms of a 16-bit operand size.
            opUsed_ = true;
            SetComposedName(name_, "w");
        }
        return true;
    }
    const std::uint8_t modrm = static_cast<std::uint8_t>(0xc0 | (reg_ << 3) | rm_);
    const X87Row& row = kX87Rows[e][reg_];
    if (row.name == nullptr) {
        const char* single = X87Single(escape, modrm);
        if (single == nullptr) {
            invalidTakesOperands_ = true;
            return Invalid();
        }
        if (escape == 0xdf) {
            AddText("ax");
        }
        if (waited && single[1] == 'n' && single[2] != 'o') {
            SetComposedName("f", single + 2);
        } else {
            SetName(single);
        }
        return true;
    }
    SetName(row.name);
    switch (row.operands) {
    case pSti:
        AddText(kStiNames[rm_]);
        break;
    case pStSti:
        AddText("st");
        AddText(kStiNames[rm_]);
        break;
    case pStiSt:
        AddText(kStiNames[rm_]);
        AddText("st");
        break;
    case pNone:
        break;
    }
    return true;
}

bool Decoder::DecodeHintNop(std::uint8_t opcode) {
    // Where objdump's table picks the nop by F3 (0F 1B, 1C, 1E) or F2 (0F 1C), a 66 in front
    // still reads "data16".
    const std::uint8_t prefix = MandatoryPrefix();
    opShown_ = (prefix == 0xf3 && (opcode == 0x1b || opcode == 0x1c || opcode == 0x1e)) ||
               (prefix == 0xf2 && opcode == 0x1c);
    SetName("nop");
    return AddOperand(Ev, opcode);
}

bool Decoder::DecodeSpecial(std::uint8_t which, std::uint8_t opcode) {
    switch (which) {
    case xNop:
        if (repIndex_ >= 0 && prefixes_[repIndex_] == 0xf3) {
            repConsumed_ = true;
            SetName("pause");
            return true;
        }
        if (op16_) {
            opUsed_ = true;
            SetName("xchg");
            AddText("ax");
            AddText("ax");
            return true;
        }
        SetName("nop");
        return true;
    case xCwde:
        SetName(OperandSize() == sW ? "cbw" : "cwde");
        return true;
    case xCdq:
        SetName(OperandSize() == sW ? "cwd" : "cdq");
        return true;
    case xPusha:
        SetName(OperandSize() == sW ? "pushaw" : "pusha");
        return true;
    case xPopa:
        SetName(OperandSize() == sW ? "popaw" : "popa");
        return true;
    case xJecxz: {
        if (adIndex_ >= 0) {
            adUsed_ = true;
        }
        SetName(ad16_ ? "jcxz" : "jecxz");
        return AddOperand(Jb, opcode);
    }
    case xLoop: {
        static constexpr const char* kNames[3] = {"loopne", "loope", "loop"};
        SetName(kNames[opcode - 0xe0]);
        return AddOperand(Jb, opcode);
    }
    case xEnter:
        SetName(op16_ ? "enterw" : "enter");
        opUsed_ = opUsed_ || op16_;
        return AddOperand(Iw, opcode) && AddOperand(Ib, opcode);
    case xAam:
        SetName(opcode == 0xd4 ? "aam" : "aad");
        return AddOperand(Ib, opcode);
    case xPop8f: {
        // 8F followed by a byte whose map field is 8, 9 or 10 starts an XOP instruction, which
        // is not decoded: objdump takes its three prefix bytes and opcode as "(bad)".
        std::uint8_t next = 0;
        if (Peek(0, next) && (next & 0x1f) >= 8 && (next & 0x1f) <= 10) {
            std::uint8_t ignored = 0;
            if (!Fetch(ignored) || !Fetch(ignored) || !Fetch(ignored)) {
                return false;
            }
            opcodeEnd_ = pos_;
            return Invalid();
        }
        if (!ReadModRM()) {
            return false;
        }
        if (reg_ != 0) {
            return Invalid();
        }
        SetName("pop");
        return AddOperand(Ev, opcode);
    }
    case xGrp11: {
        if (!ReadModRM()) {
            return false;
        }
        const bool wide = opcode == 0xc7;
        if (reg_ == 0) {
            SetName("mov");
            if (!AddOperand(wide ? Ev : Eb, opcode) || !AddOperand(wide ? Iz : Ib, opcode)) {
                return false;
            }
            ApplyLockElision(fRelease);
            return true;
        }
        if (reg_ == 7 && mod_ == 3 && rm_ == 0) {
            if (!wide) {
                SetName("xabort");
                return AddOperand(Ib, opcode);
            }
            SetName("xbegin");
            return AddOperand(Jz, opcode);
        }
        return Invalid();
    }
    case xGrp7: {
        if (!ReadModRM()) {
            return false;
        }
        if (mod_ != 3) {
            static constexpr const char* kNames[8] = {"sgdt", "sidt",  "lgdt", "lidt",
                                                      "smsw", nullptr, "lmsw", "invlpg"};
            if (kNames[reg_] == nullptr) {
                return Invalid();
            }
            if (reg_ < 4) {
                // The descriptor-table forms name their operand size.
                SetComposedName(kNames[reg_], OperandSize() == sW ? "w" : "d");
                return AddOperand(M, opcode);
            }
            SetName(kNames[reg_]);
            return AddOperand(reg_ == 7 ? Mb : Mw, opcode);
        }
        if (reg_ == 4) {
            SetName("smsw");
            return AddOperand({kE, sRvMw}, opcode);
        }
        if (reg_ == 6) {
            SetName("lmsw");
            return AddOperand(Ew, opcode);
        }
        // Register forms without operands.
        static constexpr const char* kNames[64] = {
            nullptr,   "vmcall", "vmlaunch", "vmresume", "vmxoff", nullptr, nullptr, nullptr,
            "monitor", "mwait",  "clac",     "stac",     nullptr,  nullptr, nullptr, nullptr,
            "xgetbv",  "xsetbv", nullptr,    nullptr,    nullptr,  nullptr, "xtest", nullptr,
            nullptr,   nullptr,  nullptr,    nullptr,    nullptr,  nullptr, nullptr, nullptr,
            nullptr,   nullptr,  nullptr,    nullptr,    nullptr,  nullptr, nullptr, nullptr,
            nullptr,   nullptr,  nullptr,    nullptr,    nullptr,  nullptr, nullptr, nullptr,
            nullptr,   nullptr,  nullptr,    nullptr,    nullptr,  nullptr, nullptr, nullptr,
            "swapgs",  "rdtscp", nullptr,    nullptr,    nullptr,  nullptr, nullptr, nullptr};
        const char* name = kNames[(reg_ << 3) | rm_];
        if (name == nullptr) {
            return Invalid();
        }
        SetName(name);
        return true;
    }
    case xPrefetchAmd: {
        if (!ReadModRM()) {
            return false;
        }
        static constexpr const char* kNames[8] = {"prefetch", "prefetchw", "prefetchwt1",
                                                  "prefetch", "prefetch",  "prefetch",
                                                  "prefetch", "prefetch"};
        if (mod_ == 3) {
            return ShortBad();
        }
        SetName(kNames[reg_]);
        return AddOperand(Mb, opcode);
    }
    case xNopHint: {
        if (!ReadModRM()) {
            return false;
        }
        if (opcode == 0x18 && mod_ != 3 && reg_ < 4) {
            static constexpr const char* kNames[4] = {"prefetchnta", "prefetcht0", "prefetcht1",
                                                      "prefetcht2"};
            SetName(kNames[reg_]);
            return AddOperand(Mb, opcode);
        }
        // The rest are hint nops, except cache-line demotion (0F 1C /0) and, after F3, the
        // shadow-stack pointer read and endbr32 and endbr64 (F3 0F 1E).
        const std::uint8_t prefix = MandatoryPrefix();
        if (opcode == 0x1c && mod_ != 3 && reg_ == 0 && prefix == 0) {
            SetName("cldemote");
            return AddOperand(Mb, opcode);
        }
        if (opcode == 0x1e && prefix == 0xf3 && mod_ == 3) {
            if (reg_ == 7 && (rm_ == 2 || rm_ == 3)) {
                repConsumed_ = true;
                SetName(rm_ == 3 ? "endbr32" : "endbr64");
                return true;
            }
            if (reg_ == 1) {
                repConsumed_ = true;
                SetName("rdsspd");
                return AddOperand(Ed, opcode);
            }
        }
        return DecodeHintNop(opcode);
    }
    case xGrp15: {
        if (!ReadModRM()) {
            return false;
        }
        const std::uint8_t prefix = MandatoryPrefix();
        if (mod_ != 3) {
            static constexpr const char* kNames[8] = {"fxsave", "fxrstor", "ldmxcsr",  "stmxcsr",
                                                      "xsave",  "xrstor",  "xsaveopt", "clflush"};
            // With a mandatory prefix the forms from /4 on are other instructions (clwb,
            // clflushopt, ptwrite, ...), which are not decoded.
            if (prefix != 0 && reg_ >= 4) {
                return Invalid();
            }
            SetName(kNames[reg_]);
            if (reg_ == 2 || reg_ == 3) {
                return AddOperand(Md, opcode);
            }
            return AddOperand(reg_ == 7 ? Mb : M, opcode);
        }
        if ((prefix != 0 && !(prefix == 0x66 && reg_ == 7)) || reg_ < 5 || (reg_ > 5 && rm_ != 0)) {
            return Invalid();
        }
        static constexpr const char* kFences[3] = {"lfence", "mfence", "sfence"};
        SetName(kFences[reg_ - 5]);
        return true;
    }
    case xGrp9: {
        if (!ReadModRM()) {
            return false;
        }
        if (reg_ == 1) {
            if (mod_ == 3) {
                return ShortBad();
            }
            SetName("cmpxchg8b");
            return AddOperand(Mq, opcode);
        }
        const std::uint8_t prefix = MandatoryPrefix();
        if (mod_ == 3 && (reg_ == 6 || reg_ == 7) && prefix != 0xf3 && prefix != 0xf2) {
            SetName(reg_ == 6 ? "rdrand" : "rdseed");
            return AddOperand(Ev, opcode);
        }
        return Invalid();
    }
    case xPopcnt:
        if (MandatoryPrefix() != 0xf3) {
            return Invalid();
        }
        repConsumed_ = true;
        SetName("popcnt");
        return AddOperand(Gv, opcode) && AddOperand(Ev, opcode);
    case xBsf:
    case xBsr: {
        if (MandatoryPrefix() == 0xf2) {
            return Invalid();
        }
        const bool counts = MandatoryPrefix() == 0xf3;
        if (counts) {
            repConsumed_ = true;
        }
        SetName(which == xBsf ? (counts ? "tzcnt" : "bsf") : (counts ? "lzcnt" : "bsr"));
        return AddOperand(Gv, opcode) && AddOperand(Ev, opcode);
    }
    case xVex: {
        // In 32-bit code 62, C4 and C5 with a register form in the next byte start an EVEX or
        // VEX instruction, which is not decoded: "(bad)" covers its prefix and opcode bytes.
        std::uint8_t next = 0;
        if (Peek(0, next) && next >= 0xc0) {
            // An opcode map that does not exist ends the "(bad)" after the first byte.
            const std::uint8_t map = next & (opcode == 0x62 ? 0x0f : 0x1f);
            const bool mapExists =
                opcode == 0xc5 || (opcode == 0xc4 && map >= 1 && map <= 3) ||
                (opcode == 0x62 && (map == 1 || map == 2 || map == 3 || map == 5 || map == 6));
            if (!mapExists) {
                return ShortBad();
            }
            std::uint8_t ignored = 0;
            std::uint8_t second = 0;
            if (opcode == 0x62 && Peek(1, second) && (second & 0x04) == 0) {
                // EVEX has a fixed one in its second payload byte; without it the "(bad)"
                // ends after the first.
                if (!Fetch(ignored)) {
                    return false;
                }
                opcodeEnd_ = pos_;
                return Invalid();
            }
            const int payload = opcode == 0x62 ? 3 : opcode == 0xc4 ? 2 : 1;
            for (int i = 0; i <= payload; ++i) {
                if (!Fetch(ignored)) {
                    return false;
                }
            }
            opcodeEnd_ = pos_;
            return Invalid();
        }
        SetName(opcode == 0x62 ? "bound" : opcode == 0xc4 ? "les" : "lds");
        return AddOperand(Gv, opcode) && AddOperand(opcode == 0x62 ? Ma : Mp, opcode);
    }
    case xPadlock:
        // VIA PadLock: not decoded; objdump rejects a memory form after the first opcode byte.
        if (!ReadModRM()) {
            return false;
        }
        if (reg_ > (opcode == 0xa6 ? 2 : 5)) {
            return Invalid();
        }
        return mod_ == 3 ? Invalid() : ShortBad();
    case xBound: {
        // The bound-register instructions, which the mandatory prefix selects; without one
        // (and with F3 for 0F 1B) a register form is a hint nop.
        if (!ReadModRM()) {
            return false;
        }
        const std::uint8_t prefix = MandatoryPrefix();
        if (mod_ == 3 && (prefix == 0 || (prefix == 0xf3 && opcode == 0x1b))) {
            return DecodeHintNop(opcode);
        }
        if (mod_ != 3 && ad16_) {
            // objdump reads no 16-bit address here: "(bad)" up to the ModRM byte.
            invalidTakesOperands_ = true;
            return Invalid();
        }
        if (!DecodeSse(kBoundRows[opcode - 0x1a], opcode)) {
            return false;
        }
        // objdump names no bound register above bnd3: data of the instruction's length.
        bogus_ = bogus_ || reg_ > 3 || (mod_ == 3 && prefix == 0x66 && rm_ > 3);
        return true;
    }
    case xWbinvd:
        if (MandatoryPrefix() != 0) {
            return Invalid();
        }
        SetName("wbinvd");
        return true;
    case xEmms:
        if (MandatoryPrefix() != 0) {
            return Invalid();
        }
        SetName("emms");
        return true;
    case xThreeByte: {
        // SSSE3 and SSE4 are not decoded.
        std::uint8_t ignored = 0;
        if (!Fetch(ignored)) {
            return false;
        }
        opcodeEnd_ = pos_;
        return Invalid();
    }
    case xAmdNow: {
        // 3DNow!: 0F 0F /r and an opcode byte after the operands (with a mandatory prefix
        // not decoded).
        if (!AddOperand(Pq, opcode) || !AddOperand(Qq, opcode)) {
            return false;
        }
        std::uint8_t suffix = 0;
        if (!Fetch(suffix)) {
            return false;
        }
        const char* name = AmdNowName(suffix);
        if (name == nullptr) {
            return ShortBad();
        }
        if (MandatoryPrefix() != 0) {
            return Invalid();
        }
        SetName(name);
        return true;
    }
    case xCmpSse: {
        static constexpr const char* kPredicates[8] = {"eq",  "lt",  "le",  "unord",
                                                       "neq", "nlt", "nle", "ord"};
        const std::uint8_t prefix = MandatoryPrefix();
        const char* suffix = prefix == 0x66   ? "pd"
                             : prefix == 0xf3 ? "ss"
                             : prefix == 0xf2 ? "sd"
                                              : "ps";
        ConsumeMandatory(prefix);
        const OperandForm source = prefix == 0xf3 ? Wd : prefix == 0xf2 ? Wq : Wx;
        if (!AddOperand(Vx, opcode) || !AddOperand(source, opcode)) {
            return false;
        }
        std::uint8_t predicate = 0;
        if (!Fetch(predicate)) {
            return false;
        }
        if (predicate < 8) {
            char head[12] = "cmp";
            std::strcat(head, kPredicates[predicate]);
            SetComposedName(head, suffix);
        } else {
            SetComposedName("cmp", suffix);
            AddImmediate(predicate);
        }
        return true;
    }
    case xMovLowHigh: {
        const std::uint8_t prefix = MandatoryPrefix();
        if (!ReadModRM()) {
            return false;
        }
        const bool high = opcode == 0x16;
        ConsumeMandatory(prefix);
        if (prefix == 0xf3) {
            SetName(high ? "movshdup" : "movsldup");
            return AddOperand(Vx, opcode) && AddOperand(Wx, opcode);
        }
        if (prefix == 0xf2) {
            if (high) {
                return Invalid();
            }
            SetName("movddup");
            return AddOperand(Vx, opcode) && AddOperand(Wq, opcode);
        }
        if (prefix == 0x66) {
            SetName(high ? "movhpd" : "movlpd");
            return AddOperand(Vx, opcode) && AddOperand(Mq, opcode);
        }
        if (mod_ == 3) {
            SetName(high ? "movlhps" : "movhlps");
            return AddOperand(Vx, opcode) && AddOperand(Ux, opcode);
        }
        SetName(high ? "movhps" : "movlps");
        return AddOperand(Vx, opcode) && AddOperand(Mq, opcode);
    }
    case xShiftImm: {
        // 0F 71-73 /r ib: shifts of an MMX (or with 66 an XMM) register by an immediate.
        static constexpr const char* kNames[3][8] = {
            {nullptr, nullptr, "psrlw", nullptr, "psraw", nullptr, "psllw", nullptr},
            {nullptr, nullptr, "psrld", nullptr, "psrad", nullptr, "pslld", nullptr},
            {nullptr, nullptr, "psrlq", "psrldq", nullptr, nullptr, "psllq", "pslldq"}};
        const std::uint8_t prefix = MandatoryPrefix();
        if (prefix != 0 && prefix != 0x66) {
            return Invalid();
        }
        if (!ReadModRM()) {
            return false;
        }
        const char* name = kNames[opcode - 0x71][reg_];
        if (name == nullptr || mod_ != 3 || (prefix == 0 && (reg_ == 3 || reg_ == 7))) {
            return Invalid();
        }
        ConsumeMandatory(prefix);
        SetName(name);
        return AddOperand(prefix == 0x66 ? Ux : Nq, opcode) && AddOperand(Ib, opcode);
    }
    default:
        return Invalid();
    }
}

bool Decoder::Decode() {
    std::uint8_t opcode = 0;
    for (;;) {
        if (!Fetch(opcode)) {
            return false;
        }
        if (opcode == 0x9b) {
            if (fwaitEnd_ == 0) {
                fwaitEnd_ = pos_;
                fwaitPrefixes_ = prefixCount_;
            }
            continue;
        }
        if ((kOneByteMap[opcode].flags & fPrefix) == 0) {
            break;
        }
        if (prefixCount_ == kMaxPrefixes - 1) {
            // objdump takes a fourteenth prefix as the end of an instruction of prefixes only.
            prefixes_[prefixCount_++] = opcode;
            return true;
        }
        const int index = static_cast<int>(prefixCount_);
        prefixes_[prefixCount_++] = opcode;
        switch (opcode) {
        case 0x66:
            opIndex_ = index;
            op16_ = true;
            break;
        case 0x67:
            adIndex_ = index;
            ad16_ = true;
            break;
        case 0xf2:
            repIndex_ = lastF2_ = index;
            break;
        case 0xf3:
            repIndex_ = lastF3_ = index;
            break;
        case 0xf0:
            break;
        default:
            segIndex_ = index;
            break;
        }
    }
    opcodeEnd_ = pos_;
    opcodeStart_ = pos_ - 1;
    const Entry& entry = kOneByteMap[opcode];
    if (entry.flags & fX87) {
        return DecodeX87(opcode, fwaitEnd_ != 0);
    }
    if (fwaitEnd_ != 0) {
        return EndAtFwait();
    }
    if (entry.flags & fEscape) {
        return DecodeTwoByte();
    }
    return DecodeEntry(entry, opcode);
}

void Decoder::RenderPrefixes(TextWriter& out, bool dataOnly) const {
    for (std::size_t i = 0; i < prefixCount_; ++i) {
        const std::uint8_t prefix = prefixes_[i];
        const int index = static_cast<int>(i);
        if (!dataOnly) {
            if (prefix == 0xf0 && lockConsumed_) {
                continue;
            }
            if (index == segIndex_ && segUsed_) {
                continue;
            }
            if (index == opIndex_ && (opUsed_ || opConsumed_) && !opShown_) {
                continue;
            }
            if (index == adIndex_ && adUsed_) {
                continue;
            }
            if (index == repIndex_ && repConsumed_) {
                if (repName_ != nullptr) {
                    out.Append(repName_);
                    out.Append(' ');
                }
                continue;
            }
            // The last F3 and the last F2 read as the instruction wants them; earlier copies
            // keep their plain names.
            if (prefix == 0xf3 && stringRep_ != nullptr && index == lastF3_) {
                out.Append(stringRep_);
                out.Append(' ');
                continue;
            }
            if (prefix == 0xf2 && bndCapable_ && index == lastF2_) {
                out.Append("bnd ");
                continue;
            }
        }
        out.Append(PrefixName(prefix));
        out.Append(' ');
    }
}

void Decoder::RenderOperand(TextWriter& out, const Operand& op) const {
    switch (op.type) {
    case Operand::kNone:
        return;
    case Operand::kText:
        out.Append(op.text);
        return;
    case Operand::kImmediate:
        AppendNumber(out, op.value);
        return;
    case Operand::kFar:
        AppendNumber(out, op.selector);
        out.Append(':');
        AppendNumber(out, op.value);
        return;
    case Operand::kMemory:
        break;
    }
    const Memory& m = op.memory;
    Size size = m.size;
    if (size == sP) {
        size = op16_ ? sD : sNone;
        if (!op16_) {
            out.Append("FWORD PTR ");
        }
    } else if (size == sA) {
        size = op16_ ? sD : sQ;
    }
    switch (size) {
    case sB:
        out.Append("BYTE PTR ");
        break;
    case sW:
        out.Append("WORD PTR ");
        break;
    case sD:
        out.Append("DWORD PTR ");
        break;
    case sQ:
        out.Append("QWORD PTR ");
        break;
    case sT:
        out.Append("TBYTE PTR ");
        break;
    case sX:
        out.Append("XMMWORD PTR ");
        break;
    default:
        break;
    }
    if (m.segment >= 0) {
        out.Append(kSegReg[m.segment]);
        out.Append(':');
    } else if (m.absolute) {
        out.Append("ds:");
    }
    if (m.absolute) {
        AppendNumber(out, static_cast<std::uint32_t>(m.disp));
        return;
    }
    out.Append('[');
    bool first = true;
    if (m.base != nullptr) {
        out.Append(m.base);
        first = false;
    }
    if (m.index != nullptr) {
        if (!first) {
            out.Append('+');
        }
        out.Append(m.index);
        if (!ad16_) {
            out.Append('*');
            out.Append(static_cast<char>('0' + m.scale));
        }
        first = false;
    }
    if (m.hasDisp) {
        std::uint32_t magnitude = static_cast<std::uint32_t>(m.disp);
        if (m.disp < 0) {
            out.Append('-');
            magnitude = 0u - magnitude;
        } else if (!first) {
            out.Append('+');
        }
        AppendNumber(out, magnitude);
    }
    out.Append(']');
}

void Decoder::Render(TextWriter& out) const {
    RenderPrefixes(out, false);
    out.Append(name_);
    for (int i = 0; i < operandCount_; ++i) {
        out.Append(i == 0 ? ' ' : ',');
        RenderOperand(out, operands_[i]);
    }
}

X86Instruction Decoder::Run(std::span<char> text) {
    X86Instruction result;
    TextWriter out(RoomBeforeZero(text));
    if (size_ == 0) {
        return EndText(result, out, text);
    }
    const bool decoded = Decode();
    if (decoded && name_ == nullptr) {
        // A run of prefixes without an opcode.
        result.length = static_cast<std::uint8_t>(pos_);
        for (std::size_t i = 0; i < prefixCount_; ++i) {
            if (i > 0) {
                out.Append(' ');
            }
            out.Append(PrefixName(prefixes_[i]));
        }
    } else if (decoded && bogus_) {
        result.length = static_cast<std::uint8_t>(pos_);
        RenderPrefixes(out, true);
        out.Append("(bad)");
    } else if (decoded) {
        result.length = static_cast<std::uint8_t>(pos_);
        result.known = true;
        result.hasTarget = hasTarget_;
        result.target = target_;
        Render(out);
    } else if (failure_ == Failure::kTruncated) {
        // As objdump at the end of its bytes: the first byte alone, an fwait as itself.
        result.length = 1;
        if (bytes_[0] == 0x9b) {
            result.known = true;
            out.Append("fwait");
        } else if (kOneByteMap[bytes_[0]].flags & fPrefix) {
            out.Append(PrefixName(bytes_[0]));
        } else {
            out.Append(".byte ");
            AppendNumber(out, bytes_[0]);
        }
    } else {
        result.length =
            static_cast<std::uint8_t>(failure_ == Failure::kTooLong ? kMaxX86InstructionLength
                                      : invalidTakesOperands_       ? pos_
                                      : shortBad_                   ? opcodeStart_ + 1
                                                                    : opcodeEnd_);
        RenderPrefixes(out, true);
        out.Append("(bad)");
    }
    return EndText(result, out, text);
}

} // namespace

X86Instruction DecodeX86(std::span<const std::uint8_t> code, std::uint32_t address,
                         std::span<char> text) noexcept {
    Decoder decoder(code, address);
    return decoder.Run(text);
}

X86Decoded DecodeX86(std::span<const std::uint8_t> code, std::uint32_t address) {
    char buffer[kX86TextCapacity];
    X86Decoded decoded;
    decoded.instruction = DecodeX86(code, address, buffer);
    decoded.text.assign(buffer, decoded.instruction.textSize);
    return decoded;
}

} // namespace core
