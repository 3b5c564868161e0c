#include "core/x86/x86_decoder.h"

#include "core/text_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace core {
namespace {

// ---------------------------------------------------------------------------------------------
// Operand forms, as the opcode tables name them (after the Intel manual's notation).

enum Kind : std::uint8_t {
    kNo,
    kE,    // ModRM r/m: a general register or memory
    kM,    // ModRM r/m: memory only
    kG,    // ModRM reg: a general register
    kI,    // immediate
    kIs,   // 8-bit immediate sign-extended to the operand size
    kJ,    // relative branch target
    kA,    // far pointer immediate
    kR,    // fixed general register `num`
    kZ,    // general register in the opcode's low 3 bits
    kO,    // memory offset immediate (moffs)
    kSw,   // segment register in ModRM reg
    kSeg,  // fixed segment register `num`
    kCr,   // control register in ModRM reg
    kDr,   // debug register in ModRM reg
    kTr,   // test register in ModRM reg
    kRd,   // ModRM r/m as a 32-bit register whatever its mod
    kX,    // string source ds:[esi]
    kY,    // string destination es:[edi]
    kXlat, // ds:[ebx]
    kOne,  // the constant 1 of the shift group
    kP,    // MMX register in ModRM reg
    kQ,    // MMX register or memory in ModRM r/m
    kN,    // MMX register in ModRM r/m, register form only
    kV,    // XMM register in ModRM reg
    kW,    // XMM register or memory in ModRM r/m
    kU,    // XMM register in ModRM r/m, register form only
};

enum Size : std::uint8_t {
    sNone,
    sB,
    sW,
    sD,
    sV, // 16 or 32 bits by the operand size
    sZ, // immediate of 16 or 32 bits by the operand size
    sQ,
    sT,    // 80-bit
    sX,    // 128-bit
    sP,    // far pointer: FWORD, or DWORD with a 16-bit operand size
    sA,    // bound's pair: QWORD, or DWORD with a 16-bit operand size
    sRvMw, // register of the operand size, or a WORD in memory (segment register moves)
    sRdMw, // 32-bit register or a WORD in memory (pinsrw)
};

struct OperandForm {
    Kind kind = kNo;
    Size size = sNone;
    std::uint8_t num = 0;
};

// Entry flags.
enum : std::uint16_t {
    fPrefix = 1 << 0,   // a prefix byte
    fGroup = 1 << 1,    // the ModRM reg field selects the entry in group `aux`
    fBad = 1 << 2,      // no instruction
    fX87 = 1 << 3,      // an x87 escape
    fEscape = 1 << 4,   // the 0x0F escape
    fRep = 1 << 5,      // a string instruction that F3 repeats ("rep")
    fRepZ = 1 << 6,     // a string instruction that F3/F2 repeat while equal ("repz", "repnz")
    fBnd = 1 << 7,      // F2 in front reads "bnd"
    fSse = 1 << 8,      // the mandatory prefix selects the entry in SSE row `aux`
    fSpecial = 1 << 9,  // decoded by code, case `aux`
    fW = 1 << 10,       // a 16-bit operand size adds "w" to the mnemonic
    fLock = 1 << 11,    // lockable: with lock, F2/F3 read "xacquire"/"xrelease"
    fRelease = 1 << 12, // a store that F3 makes "xrelease" (mov, and xchg with F2 too)
};

struct Entry {
    const char* name = nullptr;
    OperandForm op[3] = {};
    std::uint16_t flags = fBad;
    std::uint8_t aux = 0;
};

constexpr OperandForm Eb{kE, sB}, Ew{kE, sW}, Ed{kE, sD}, Ev{kE, sV}, Gb{kG, sB}, Gw{kG, sW},
    Gd{kG, sD}, Gv{kG, sV}, Ib{kI, sB}, Iw{kI, sW}, Iz{kI, sZ}, Ibs{kIs, sV}, Jb{kJ, sB},
    Jz{kJ, sZ}, Ap{kA, sZ}, AL{kR, sB, 0}, CL{kR, sB, 1}, DX{kR, sW, 2}, eAX{kR, sV, 0}, Zb{kZ, sB},
    Zv{kZ, sV}, Ob{kO, sB}, Ov{kO, sV}, M{kM, sNone}, Mb{kM, sB}, Mw{kM, sW}, Md{kM, sD},
    Mq{kM, sQ}, Mx{kM, sX}, Mp{kM, sP}, Ma{kM, sA}, Xb{kX, sB}, Xv{kX, sV}, Yb{kY, sB}, Yv{kY, sV},
    One{kOne}, Pq{kP}, Qq{kQ, sQ}, Qd{kQ, sD}, Nq{kN}, Vx{kV}, Wx{kW, sX}, Wq{kW, sQ}, Wd{kW, sD},
    Ux{kU};

constexpr Entry Op(const char* name, OperandForm a = {}, OperandForm b = {}, OperandForm c = {},
                   std::uint16_t flags = 0) {
    return Entry{name, {a, b, c}, flags, 0};
}
constexpr Entry Group(std::uint8_t group, OperandForm a = {}, OperandForm b = {},
                      OperandForm c = {}) {
    return Entry{nullptr, {a, b, c}, fGroup, group};
}
constexpr Entry Special(std::uint8_t which) {
    return Entry{nullptr, {}, fSpecial, which};
}
constexpr Entry Sse(std::uint8_t row) {
    return Entry{nullptr, {}, fSse, row};
}

constexpr const char* kReg8[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
constexpr const char* kReg16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
constexpr const char* kReg32[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
constexpr const char* kSegReg[8] = {"es", "cs", "ss", "ds", "fs", "gs", "?", "?"};
constexpr const char* kMmx[8] = {"mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7"};
constexpr const char* kXmm[8] = {"xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7"};
constexpr const char* kStiNames[8] = {"st(0)", "st(1)", "st(2)", "st(3)",
                                      "st(4)", "st(5)", "st(6)", "st(7)"};
constexpr const char* kCond[16] = {"o", "no", "b", "ae", "e", "ne", "be", "a",
                                   "s", "ns", "p", "np", "l", "ge", "le", "g"};

// Special cases of the one-byte and two-byte maps.
enum : std::uint8_t {
    xNop = 1,     // 90: nop, xchg ax,ax, pause
    xCwde,        // 98
    xCdq,         // 99
    xPusha,       // 60
    xPopa,        // 61
    xJecxz,       // E3
    xLoop,        // E0-E2
    xEnter,       // C8
    xAam,         // D4, D5
    xPop8f,       // 8F: pop, or an XOP prefix
    xGrp7,        // 0F 01
    xPrefetchAmd, // 0F 0D
    xNopHint,     // 0F 18 - 0F 1F
    xGrp15,       // 0F AE
    xGrp9,        // 0F C7
    xPopcnt,      // 0F B8
    xBsf,         // 0F BC
    xBsr,         // 0F BD
    xEmms,        // 0F 77
    xThreeByte,   // 0F 38, 0F 3A
    xAmdNow,      // 0F 0F
    xCmpSse,      // 0F C2
    xMovLowHigh,  // 0F 12, 0F 16
    xShiftImm,    // 0F 71 - 0F 73
    xGrp11,       // C6, C7
    xWbinvd,      // 0F 09, which a mandatory prefix turns into another instruction
    xVex,         // 62, C4, C5: bound, les, lds, or (register form) an EVEX or VEX prefix
    xPadlock,     // 0F A6, 0F A7
    xBound,       // 0F 1A, 0F 1B
};

// Groups selected by the ModRM reg field.
enum : std::uint8_t { gAlu, gShift, gUnary, gIncDec, gIndirect, gSystem, gBitTest, gCount };

constexpr const char* kAluNames[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};

constexpr std::array<std::array<Entry, 8>, gCount> kGroups = {{
    // 80-83
    {{Op("add", {}, {}, {}, fLock), Op("or", {}, {}, {}, fLock), Op("adc", {}, {}, {}, fLock),
      Op("sbb", {}, {}, {}, fLock), Op("and", {}, {}, {}, fLock), Op("sub", {}, {}, {}, fLock),
      Op("xor", {}, {}, {}, fLock), Op("cmp")}},
    // C0, C1, D0-D3
    {{Op("rol"), Op("ror"), Op("rcl"), Op("rcr"), Op("shl"), Op("shr"), Op("shl"), Op("sar")}},
    // F6, F7: the immediate of test is added in code
    {{Op("test"), Op("test"), Op("not", {}, {}, {}, fLock), Op("neg", {}, {}, {}, fLock), Op("mul"),
      Op("imul"), Op("div"), Op("idiv")}},
    // FE
    {{Op("inc", Eb, {}, {}, fLock), Op("dec", Eb, {}, {}, fLock), {}, {}, {}, {}, {}, {}}},
    // FF
    {{Op("inc", Ev, {}, {}, fLock),
      Op("dec", Ev, {}, {}, fLock),
      Op("call", Ev, {}, {}, fBnd),
      Op("call", Mp),
      Op("jmp", Ev, {}, {}, fBnd),
      Op("jmp", Mp),
      Op("push", Ev),
      {}}},
    // 0F 00
    {{Op("sldt", {kE, sRvMw}),
      Op("str", {kE, sRvMw}),
      Op("lldt", Ew),
      Op("ltr", Ew),
      Op("verr", Ew),
      Op("verw", Ew),
      {},
      {}}},
    // 0F BA
    {{{},
      {},
      {},
      {},
      Op("bt", Ev, Ib),
      Op("bts", Ev, Ib, {}, fLock),
      Op("btr", Ev, Ib, {}, fLock),
      Op("btc", Ev, Ib, {}, fLock)}},
}};

constexpr std::array<Entry, 256> MakeOneByteMap() {
    std::array<Entry, 256> t{};
    for (int i = 0; i < 8; ++i) {
        const char* name = kAluNames[i];
        const int base = i * 8;
        const std::uint16_t lock = i == 7 ? 0 : fLock;
        t[base + 0] = Op(name, Eb, Gb, {}, lock);
        t[base + 1] = Op(name, Ev, Gv, {}, lock);
        t[base + 2] = Op(name, Gb, Eb);
        t[base + 3] = Op(name, Gv, Ev);
        t[base + 4] = Op(name, AL, Ib);
        t[base + 5] = Op(name, eAX, Iz);
    }
    t[0x06] = Op("push", {kSeg, sNone, 0}, {}, {}, fW);
    t[0x07] = Op("pop", {kSeg, sNone, 0}, {}, {}, fW);
    t[0x0e] = Op("push", {kSeg, sNone, 1}, {}, {}, fW);
    t[0x0f] = Entry{nullptr, {}, fEscape, 0};
    t[0x16] = Op("push", {kSeg, sNone, 2}, {}, {}, fW);
    t[0x17] = Op("pop", {kSeg, sNone, 2}, {}, {}, fW);
    t[0x1e] = Op("push", {kSeg, sNone, 3}, {}, {}, fW);
    t[0x1f] = Op("pop", {kSeg, sNone, 3}, {}, {}, fW);
    t[0x27] = Op("daa");
    t[0x2f] = Op("das");
    t[0x37] = Op("aaa");
    t[0x3f] = Op("aas");
    for (int r = 0; r < 8; ++r) {
        t[0x40 + r] = Op("inc", Zv);
        t[0x48 + r] = Op("dec", Zv);
        t[0x50 + r] = Op("push", Zv);
        t[0x58 + r] = Op("pop", Zv);
        t[0x90 + r] = Op("xchg", Zv, eAX);
        t[0xb0 + r] = Op("mov", Zb, Ib);
        t[0xb8 + r] = Op("mov", Zv, Iz);
    }
    for (int p : {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0x66, 0x67, 0xf0, 0xf2, 0xf3}) {
        t[p] = Entry{nullptr, {}, fPrefix, 0};
    }
    t[0x60] = Special(xPusha);
    t[0x61] = Special(xPopa);
    t[0x62] = Special(xVex);
    t[0x63] = Op("arpl", Ew, Gw);
    t[0x68] = Op("push", Iz, {}, {}, fW);
    t[0x69] = Op("imul", Gv, Ev, Iz);
    t[0x6a] = Op("push", Ibs, {}, {}, fW);
    t[0x6b] = Op("imul", Gv, Ev, Ibs);
    t[0x6c] = Op("ins", Yb, DX, {}, fRep);
    t[0x6d] = Op("ins", Yv, DX, {}, fRep);
    t[0x6e] = Op("outs", DX, Xb, {}, fRep);
    t[0x6f] = Op("outs", DX, Xv, {}, fRep);
    for (int c = 0; c < 16; ++c) {
        t[0x70 + c] = Entry{nullptr, {Jb}, fBnd, static_cast<std::uint8_t>(c)};
    }
    t[0x80] = Group(gAlu, Eb, Ib);
    t[0x81] = Group(gAlu, Ev, Iz);
    t[0x82] = Group(gAlu, Eb, Ib);
    t[0x83] = Group(gAlu, Ev, Ibs);
    t[0x84] = Op("test", Eb, Gb);
    t[0x85] = Op("test", Ev, Gv);
    t[0x86] = Op("xchg", Eb, Gb, {}, fLock | fRelease);
    t[0x87] = Op("xchg", Ev, Gv, {}, fLock | fRelease);
    t[0x88] = Op("mov", Eb, Gb, {}, fRelease);
    t[0x89] = Op("mov", Ev, Gv, {}, fRelease);
    t[0x8a] = Op("mov", Gb, Eb);
    t[0x8b] = Op("mov", Gv, Ev);
    t[0x8c] = Op("mov", {kE, sRvMw}, {kSw});
    t[0x8d] = Op("lea", Gv, M);
    t[0x8e] = Op("mov", {kSw}, {kE, sRvMw});
    t[0x8f] = Special(xPop8f);
    t[0x90] = Special(xNop);
    t[0x98] = Special(xCwde);
    t[0x99] = Special(xCdq);
    t[0x9a] = Op("call", Ap);
    t[0x9c] = Op("pushf", {}, {}, {}, fW);
    t[0x9d] = Op("popf", {}, {}, {}, fW);
    t[0x9e] = Op("sahf");
    t[0x9f] = Op("lahf");
    t[0xa0] = Op("mov", AL, Ob);
    t[0xa1] = Op("mov", eAX, Ov);
    t[0xa2] = Op("mov", Ob, AL);
    t[0xa3] = Op("mov", Ov, eAX);
    t[0xa4] = Op("movs", Yb, Xb, {}, fRep);
    t[0xa5] = Op("movs", Yv, Xv, {}, fRep);
    t[0xa6] = Op("cmps", Xb, Yb, {}, fRepZ);
    t[0xa7] = Op("cmps", Xv, Yv, {}, fRepZ);
    t[0xa8] = Op("test", AL, Ib);
    t[0xa9] = Op("test", eAX, Iz);
    t[0xaa] = Op("stos", Yb, AL, {}, fRep);
    t[0xab] = Op("stos", Yv, eAX, {}, fRep);
    t[0xac] = Op("lods", AL, Xb, {}, fRep);
    t[0xad] = Op("lods", eAX, Xv, {}, fRep);
    t[0xae] = Op("scas", AL, Yb, {}, fRepZ);
    t[0xaf] = Op("scas", eAX, Yv, {}, fRepZ);
    t[0xc0] = Group(gShift, Eb, Ib);
    t[0xc1] = Group(gShift, Ev, Ib);
    t[0xc2] = Op("ret", Iw, {}, {}, fBnd | fW);
    t[0xc3] = Op("ret", {}, {}, {}, fBnd | fW);
    t[0xc4] = Special(xVex);
    t[0xc5] = Special(xVex);
    t[0xc6] = Special(xGrp11);
    t[0xc7] = Special(xGrp11);
    t[0xc8] = Special(xEnter);
    t[0xc9] = Op("leave", {}, {}, {}, fW);
    t[0xca] = Op("retf", Iw, {}, {}, fW);
    t[0xcb] = Op("retf", {}, {}, {}, fW);
    t[0xcc] = Op("int3");
    t[0xcd] = Op("int", Ib);
    t[0xce] = Op("into");
    t[0xcf] = Op("iret", {}, {}, {}, fW);
    t[0xd0] = Group(gShift, Eb, One);
    t[0xd1] = Group(gShift, Ev, One);
    t[0xd2] = Group(gShift, Eb, CL);
    t[0xd3] = Group(gShift, Ev, CL);
    t[0xd4] = Special(xAam);
    t[0xd5] = Special(xAam);
    t[0xd7] = Op("xlat", {kXlat});
    for (int e = 0xd8; e <= 0xdf; ++e) {
        t[e] = Entry{nullptr, {}, fX87, 0};
    }
    t[0xe0] = Special(xLoop);
    t[0xe1] = Special(xLoop);
    t[0xe2] = Special(xLoop);
    t[0xe3] = Special(xJecxz);
    t[0xe4] = Op("in", AL, Ib);
    t[0xe5] = Op("in", eAX, Ib);
    t[0xe6] = Op("out", Ib, AL);
    t[0xe7] = Op("out", Ib, eAX);
    t[0xe8] = Op("call", Jz, {}, {}, fBnd | fW);
    t[0xe9] = Op("jmp", Jz, {}, {}, fBnd | fW);
    t[0xea] = Op("jmp", Ap);
    t[0xeb] = Op("jmp", Jb, {}, {}, fBnd);
    t[0xec] = Op("in", AL, DX);
    t[0xed] = Op("in", eAX, DX);
    t[0xee] = Op("out", DX, AL);
    t[0xef] = Op("out", DX, eAX);
    t[0xf1] = Op("int1");
    t[0xf4] = Op("hlt");
    t[0xf5] = Op("cmc");
    t[0xf6] = Group(gUnary, Eb);
    t[0xf7] = Group(gUnary, Ev);
    t[0xf8] = Op("clc");
    t[0xf9] = Op("stc");
    t[0xfa] = Op("cli");
    t[0xfb] = Op("sti");
    t[0xfc] = Op("cld");
    t[0xfd] = Op("std");
    t[0xfe] = Group(gIncDec);
    t[0xff] = Group(gIndirect);
    return t;
}

// Rows of the SSE table: the entry for no prefix, 66, F3 and F2.
struct SseRow {
    Entry none, p66, pf3, pf2;
};

enum : std::uint8_t {
    rMovups,
    rMovupsStore,
    rMovlpsStore,
    rUnpckl,
    rUnpckh,
    rMovhpsStore,
    rMovaps,
    rMovapsStore,
    rCvtpi2ps,
    rMovntps,
    rCvttps2pi,
    rCvtps2pi,
    rUcomiss,
    rComiss,
    rMovmskps,
    rSqrt,
    rRsqrt,
    rRcp,
    rAnd,
    rAndn,
    rOr,
    rXor,
    rAdd,
    rMul,
    rCvtps2pd,
    rCvtdq2ps,
    rSub,
    rMin,
    rDiv,
    rMax,
    rPunpcklbw,
    rPunpcklwd,
    rPunpckldq,
    rPacksswb,
    rPcmpgtb,
    rPcmpgtw,
    rPcmpgtd,
    rPackuswb,
    rPunpckhbw,
    rPunpckhwd,
    rPunpckhdq,
    rPackssdw,
    rPunpcklqdq,
    rPunpckhqdq,
    rMovdLoad,
    rMovqLoad,
    rPshuf,
    rPcmpeqb,
    rPcmpeqw,
    rPcmpeqd,
    rHadd,
    rHsub,
    rMovdStore,
    rMovqStore,
    rMovnti,
    rPinsrw,
    rPextrw,
    rShufps,
    rAddsub,
    rPsrlw,
    rPsrld,
    rPsrlq,
    rPaddq,
    rPmullw,
    rMovqD6,
    rPmovmskb,
    rPsubusb,
    rPsubusw,
    rPminub,
    rPand,
    rPaddusb,
    rPaddusw,
    rPmaxub,
    rPandn,
    rPavgb,
    rPsraw,
    rPsrad,
    rPavgw,
    rPmulhuw,
    rPmulhw,
    rCvtpd2dq,
    rMovntq,
    rPsubsb,
    rPsubsw,
    rPminsw,
    rPor,
    rPaddsb,
    rPaddsw,
    rPmaxsw,
    rPxor,
    rLddqu,
    rPsllw,
    rPslld,
    rPsllq,
    rPmuludq,
    rPmaddwd,
    rPsadbw,
    rMaskmovq,
    rPsubb,
    rPsubw,
    rPsubd,
    rPsubq,
    rPaddb,
    rPaddw,
    rPaddd,
    rVmread,
    rVmwrite,
    rSseRows
};

constexpr Entry kNoEntry{};

// An MMX instruction that SSE2 widens to XMM registers with 66.
constexpr SseRow Mmx(const char* name, OperandForm mmxSource = Qq) {
    return SseRow{Op(name, Pq, mmxSource), Op(name, Vx, Wx), kNoEntry, kNoEntry};
}
// A floating-point instruction in its ps, pd, ss and sd forms.
constexpr SseRow Arith(const char* ps, const char* pd, const char* ss, const char* sd) {
    return SseRow{Op(ps, Vx, Wx), Op(pd, Vx, Wx), Op(ss, Vx, Wd), Op(sd, Vx, Wq)};
}

constexpr std::array<SseRow, rSseRows> MakeSseRows() {
    std::array<SseRow, rSseRows> t{};
    t[rMovups] = {Op("movups", Vx, Wx), Op("movupd", Vx, Wx), Op("movss", Vx, Wd),
                  Op("movsd", Vx, Wq)};
    t[rMovupsStore] = {Op("movups", Wx, Vx), Op("movupd", Wx, Vx), Op("movss", Wd, Vx),
                       Op("movsd", Wq, Vx)};
    t[rMovlpsStore] = {Op("movlps", Mq, Vx), Op("movlpd", Mq, Vx), kNoEntry, kNoEntry};
    t[rUnpckl] = {Op("unpcklps", Vx, Wx), Op("unpcklpd", Vx, Wx), kNoEntry, kNoEntry};
    t[rUnpckh] = {Op("unpckhps", Vx, Wx), Op("unpckhpd", Vx, Wx), kNoEntry, kNoEntry};
    t[rMovhpsStore] = {Op("movhps", Mq, Vx), Op("movhpd", Mq, Vx), kNoEntry, kNoEntry};
    t[rMovaps] = {Op("movaps", Vx, Wx), Op("movapd", Vx, Wx), kNoEntry, kNoEntry};
    t[rMovapsStore] = {Op("movaps", Wx, Vx), Op("movapd", Wx, Vx), kNoEntry, kNoEntry};
    t[rCvtpi2ps] = {Op("cvtpi2ps", Vx, Qq), Op("cvtpi2pd", Vx, Qq), Op("cvtsi2ss", Vx, Ed),
                    Op("cvtsi2sd", Vx, Ed)};
    t[rMovntps] = {Op("movntps", Mx, Vx), Op("movntpd", Mx, Vx), kNoEntry, kNoEntry};
    t[rCvttps2pi] = {Op("cvttps2pi", Pq, Wq), Op("cvttpd2pi", Pq, Wx), Op("cvttss2si", Gd, Wd),
                     Op("cvttsd2si", Gd, Wq)};
    t[rCvtps2pi] = {Op("cvtps2pi", Pq, Wq), Op("cvtpd2pi", Pq, Wx), Op("cvtss2si", Gd, Wd),
                    Op("cvtsd2si", Gd, Wq)};
    t[rUcomiss] = {Op("ucomiss", Vx, Wd), Op("ucomisd", Vx, Wq), kNoEntry, kNoEntry};
    t[rComiss] = {Op("comiss", Vx, Wd), Op("comisd", Vx, Wq), kNoEntry, kNoEntry};
    t[rMovmskps] = {Op("movmskps", Gd, Ux), Op("movmskpd", Gd, Ux), kNoEntry, kNoEntry};
    t[rSqrt] = Arith("sqrtps", "sqrtpd", "sqrtss", "sqrtsd");
    t[rRsqrt] = {Op("rsqrtps", Vx, Wx), kNoEntry, Op("rsqrtss", Vx, Wd), kNoEntry};
    t[rRcp] = {Op("rcpps", Vx, Wx), kNoEntry, Op("rcpss", Vx, Wd), kNoEntry};
    t[rAnd] = {Op("andps", Vx, Wx), Op("andpd", Vx, Wx), kNoEntry, kNoEntry};
    t[rAndn] = {Op("andnps", Vx, Wx), Op("andnpd", Vx, Wx), kNoEntry, kNoEntry};
    t[rOr] = {Op("orps", Vx, Wx), Op("orpd", Vx, Wx), kNoEntry, kNoEntry};
    t[rXor] = {Op("xorps", Vx, Wx), Op("xorpd", Vx, Wx), kNoEntry, kNoEntry};
    t[rAdd] = Arith("addps", "addpd", "addss", "addsd");
    t[rMul] = Arith("mulps", "mulpd", "mulss", "mulsd");
    t[rCvtps2pd] = {Op("cvtps2pd", Vx, Wq), Op("cvtpd2ps", Vx, Wx), Op("cvtss2sd", Vx, Wd),
                    Op("cvtsd2ss", Vx, Wq)};
    t[rCvtdq2ps] = {Op("cvtdq2ps", Vx, Wx), Op("cvtps2dq", Vx, Wx), Op("cvttps2dq", Vx, Wx),
                    kNoEntry};
    t[rSub] = Arith("subps", "subpd", "subss", "subsd");
    t[rMin] = Arith("minps", "minpd", "minss", "minsd");
    t[rDiv] = Arith("divps", "divpd", "divss", "divsd");
    t[rMax] = Arith("maxps", "maxpd", "maxss", "maxsd");
    t[rPunpcklbw] = Mmx("punpcklbw", Qd);
    t[rPunpcklwd] = Mmx("punpcklwd", Qd);
    t[rPunpckldq] = Mmx("punpckldq", Qd);
    t[rPacksswb] = Mmx("packsswb");
    t[rPcmpgtb] = Mmx("pcmpgtb");
    t[rPcmpgtw] = Mmx("pcmpgtw");
    t[rPcmpgtd] = Mmx("pcmpgtd");
    t[rPackuswb] = Mmx("packuswb");
    t[rPunpckhbw] = Mmx("punpckhbw");
    t[rPunpckhwd] = Mmx("punpckhwd");
    t[rPunpckhdq] = Mmx("punpckhdq");
    t[rPackssdw] = Mmx("packssdw");
    t[rPunpcklqdq] = {kNoEntry, Op("punpcklqdq", Vx, Wx), kNoEntry, kNoEntry};
    t[rPunpckhqdq] = {kNoEntry, Op("punpckhqdq", Vx, Wx), kNoEntry, kNoEntry};
    t[rMovdLoad] = {Op("movd", Pq, Ed), Op("movd", Vx, Ed), kNoEntry, kNoEntry};
    t[rMovqLoad] = {Op("movq", Pq, Qq), Op("movdqa", Vx, Wx), Op("movdqu", Vx, Wx), kNoEntry};
    t[rPshuf] = {Op("pshufw", Pq, Qq, Ib), Op("pshufd", Vx, Wx, Ib), Op("pshufhw", Vx, Wx, Ib),
                 Op("pshuflw", Vx, Wx, Ib)};
    t[rPcmpeqb] = Mmx("pcmpeqb");
    t[rPcmpeqw] = Mmx("pcmpeqw");
    t[rPcmpeqd] = Mmx("pcmpeqd");
    t[rHadd] = {kNoEntry, Op("haddpd", Vx, Wx), kNoEntry, Op("haddps", Vx, Wx)};
    t[rHsub] = {kNoEntry, Op("hsubpd", Vx, Wx), kNoEntry, Op("hsubps", Vx, Wx)};
    t[rMovdStore] = {Op("movd", Ed, Pq), Op("movd", Ed, Vx), Op("movq", Vx, Wq), kNoEntry};
    t[rMovqStore] = {Op("movq", Qq, Pq), Op("movdqa", Wx, Vx), Op("movdqu", Wx, Vx), kNoEntry};
    t[rMovnti] = {Op("movnti", Md, Gd), kNoEntry, kNoEntry, kNoEntry};
    t[rPinsrw] = {Op("pinsrw", Pq, {kE, sRdMw}, Ib), Op("pinsrw", Vx, {kE, sRdMw}, Ib), kNoEntry,
                  kNoEntry};
    t[rPextrw] = {Op("pextrw", Gd, Nq, Ib), Op("pextrw", Gd, Ux, Ib), kNoEntry, kNoEntry};
    t[rShufps] = {Op("shufps", Vx, Wx, Ib), Op("shufpd", Vx, Wx, Ib), kNoEntry, kNoEntry};
    t[rAddsub] = {kNoEntry, Op("addsubpd", Vx, Wx), kNoEntry, Op("addsubps", Vx, Wx)};
    t[rPsrlw] = Mmx("psrlw");
    t[rPsrld] = Mmx("psrld");
    t[rPsrlq] = Mmx("psrlq");
    t[rPaddq] = Mmx("paddq");
    t[rPmullw] = Mmx("pmullw");
    t[rMovqD6] = {kNoEntry, Op("movq", Wq, Vx), Op("movq2dq", Vx, Nq), Op("movdq2q", Pq, Ux)};
    t[rPmovmskb] = {Op("pmovmskb", Gd, Nq), Op("pmovmskb", Gd, Ux), kNoEntry, kNoEntry};
    t[rPsubusb] = Mmx("psubusb");
    t[rPsubusw] = Mmx("psubusw");
    t[rPminub] = Mmx("pminub");
    t[rPand] = Mmx("pand");
    t[rPaddusb] = Mmx("paddusb");
    t[rPaddusw] = Mmx("paddusw");
    t[rPmaxub] = Mmx("pmaxub");
    t[rPandn] = Mmx("pandn");
    t[rPavgb] = Mmx("pavgb");
    t[rPsraw] = Mmx("psraw");
    t[rPsrad] = Mmx("psrad");
    t[rPavgw] = Mmx("pavgw");
    t[rPmulhuw] = Mmx("pmulhuw");
    t[rPmulhw] = Mmx("pmulhw");
    t[rCvtpd2dq] = {kNoEntry, Op("cvttpd2dq", Vx, Wx), Op("cvtdq2pd", Vx, Wq),
                    Op("cvtpd2dq", Vx, Wx)};
    t[rMovntq] = {Op("movntq", Mq, Pq), Op("movntdq", Mx, Vx), kNoEntry, kNoEntry};
    t[rPsubsb] = Mmx("psubsb");
    t[rPsubsw] = Mmx("psubsw");
    t[rPminsw] = Mmx("pminsw");
    t[rPor] = Mmx("por");
    t[rPaddsb] = Mmx("paddsb");
    t[rPaddsw] = Mmx("paddsw");
    t[rPmaxsw] = Mmx("pmaxsw");
    t[rPxor] = Mmx("pxor");
    t[rLddqu] = {kNoEntry, kNoEntry, kNoEntry, Op("lddqu", Vx, M)};
    t[rPsllw] = Mmx("psllw");
    t[rPslld] = Mmx("pslld");
    t[rPsllq] = Mmx("psllq");
    t[rPmuludq] = Mmx("pmuludq");
    t[rPmaddwd] = Mmx("pmaddwd");
    t[rPsadbw] = Mmx("psadbw");
    t[rMaskmovq] = {Op("maskmovq", Pq, Nq), Op("maskmovdqu", Vx, Ux), kNoEntry, kNoEntry};
    t[rPsubb] = Mmx("psubb");
    t[rPsubw] = Mmx("psubw");
    t[rPsubd] = Mmx("psubd");
    t[rPsubq] = Mmx("psubq");
    t[rPaddb] = Mmx("paddb");
    t[rPaddw] = Mmx("paddw");
    t[rPaddd] = Mmx("paddd");
    t[rVmread] = {Op("vmread", Ed, Gd), kNoEntry, kNoEntry, kNoEntry};
    t[rVmwrite] = {Op("vmwrite", Gd, Ed), kNoEntry, kNoEntry, kNoEntry};
    return t;
}

constexpr std::array<Entry, 256> MakeTwoByteMap() {
    std::array<Entry, 256> t{};
    t[0x00] = Group(gSystem);
    t[0x01] = Special(xGrp7);
    t[0x02] = Op("lar", Gv, {kE, sRvMw});
    t[0x03] = Op("lsl", Gv, {kE, sRvMw});
    t[0x05] = Op("syscall");
    t[0x06] = Op("clts");
    t[0x07] = Op("sysret");
    t[0x08] = Op("invd");
    t[0x09] = Special(xWbinvd);
    t[0x0b] = Op("ud2");
    t[0x0d] = Special(xPrefetchAmd);
    t[0x0e] = Op("femms");
    t[0x0f] = Special(xAmdNow);
    t[0x10] = Sse(rMovups);
    t[0x11] = Sse(rMovupsStore);
    t[0x12] = Special(xMovLowHigh);
    t[0x13] = Sse(rMovlpsStore);
    t[0x14] = Sse(rUnpckl);
    t[0x15] = Sse(rUnpckh);
    t[0x16] = Special(xMovLowHigh);
    t[0x17] = Sse(rMovhpsStore);
    for (int o = 0x18; o <= 0x1f; ++o) {
        t[o] = Special(xNopHint);
    }
    t[0x1a] = Special(xBound);
    t[0x1b] = Special(xBound);
    t[0x20] = Op("mov", {kRd}, {kCr});
    t[0x21] = Op("mov", {kRd}, {kDr});
    t[0x22] = Op("mov", {kCr}, {kRd});
    t[0x23] = Op("mov", {kDr}, {kRd});
    t[0x24] = Op("mov", {kRd}, {kTr});
    t[0x26] = Op("mov", {kTr}, {kRd});
    t[0x28] = Sse(rMovaps);
    t[0x29] = Sse(rMovapsStore);
    t[0x2a] = Sse(rCvtpi2ps);
    t[0x2b] = Sse(rMovntps);
    t[0x2c] = Sse(rCvttps2pi);
    t[0x2d] = Sse(rCvtps2pi);
    t[0x2e] = Sse(rUcomiss);
    t[0x2f] = Sse(rComiss);
    t[0x30] = Op("wrmsr");
    t[0x31] = Op("rdtsc");
    t[0x32] = Op("rdmsr");
    t[0x33] = Op("rdpmc");
    t[0x34] = Op("sysenter");
    t[0x35] = Op("sysexit");
    t[0x37] = Op("getsec");
    t[0x38] = Special(xThreeByte);
    t[0x3a] = Special(xThreeByte);
    for (int c = 0; c < 16; ++c) {
        t[0x40 + c] = Entry{nullptr, {Gv, Ev}, 0, static_cast<std::uint8_t>(c)}; // cmovcc
        t[0x80 + c] = Entry{nullptr, {Jz}, fBnd, static_cast<std::uint8_t>(c)};
        t[0x90 + c] = Entry{nullptr, {{kE, sB}}, 0, static_cast<std::uint8_t>(c)}; // setcc
    }
    constexpr std::uint8_t rows5x[16] = {rMovmskps, rSqrt, rRsqrt, rRcp, rAnd,      rAndn,
                                         rOr,       rXor,  rAdd,   rMul, rCvtps2pd, rCvtdq2ps,
                                         rSub,      rMin,  rDiv,   rMax};
    constexpr std::uint8_t rows6x[16] = {rPunpcklbw,  rPunpcklwd,  rPunpckldq, rPacksswb,
                                         rPcmpgtb,    rPcmpgtw,    rPcmpgtd,   rPackuswb,
                                         rPunpckhbw,  rPunpckhwd,  rPunpckhdq, rPackssdw,
                                         rPunpcklqdq, rPunpckhqdq, rMovdLoad,  rMovqLoad};
    for (int i = 0; i < 16; ++i) {
        t[0x50 + i] = Sse(rows5x[i]);
        t[0x60 + i] = Sse(rows6x[i]);
    }
    t[0x70] = Sse(rPshuf);
    t[0x71] = Special(xShiftImm);
    t[0x72] = Special(xShiftImm);
    t[0x73] = Special(xShiftImm);
    t[0x74] = Sse(rPcmpeqb);
    t[0x75] = Sse(rPcmpeqw);
    t[0x76] = Sse(rPcmpeqd);
    t[0x77] = Special(xEmms);
    t[0x78] = Sse(rVmread);
    t[0x79] = Sse(rVmwrite);
    t[0x7c] = Sse(rHadd);
    t[0x7d] = Sse(rHsub);
    t[0x7e] = Sse(rMovdStore);
    t[0x7f] = Sse(rMovqStore);
    t[0xa0] = Op("push", {kSeg, sNone, 4}, {}, {}, fW);
    t[0xa1] = Op("pop", {kSeg, sNone, 4}, {}, {}, fW);
    t[0xa2] = Op("cpuid");
    t[0xa3] = Op("bt", Ev, Gv);
    t[0xa4] = Op("shld", Ev, Gv, Ib);
    t[0xa5] = Op("shld", Ev, Gv, CL);
    t[0xa8] = Op("push", {kSeg, sNone, 5}, {}, {}, fW);
    t[0xa9] = Op("pop", {kSeg, sNone, 5}, {}, {}, fW);
    t[0xaa] = Op("rsm");
    t[0xa6] = Special(xPadlock);
    t[0xa7] = Special(xPadlock);
    t[0xab] = Op("bts", Ev, Gv, {}, fLock);
    t[0xac] = Op("shrd", Ev, Gv, Ib);
    t[0xad] = Op("shrd", Ev, Gv, CL);
    t[0xae] = Special(xGrp15);
    t[0xaf] = Op("imul", Gv, Ev);
    t[0xb0] = Op("cmpxchg", Eb, Gb, {}, fLock);
    t[0xb1] = Op("cmpxchg", Ev, Gv, {}, fLock);
    t[0xb2] = Op("lss", Gv, Mp);
    t[0xb3] = Op("btr", Ev, Gv, {}, fLock);
    t[0xb4] = Op("lfs", Gv, Mp);
    t[0xb5] = Op("lgs", Gv, Mp);
    t[0xb6] = Op("movzx", Gv, Eb);
    t[0xb7] = Op("movzx", Gv, Ew);
    t[0xb8] = Special(xPopcnt);
    t[0xb9] = Op("ud1", Gv, Ev);
    t[0xba] = Group(gBitTest);
    t[0xbb] = Op("btc", Ev, Gv, {}, fLock);
    t[0xbc] = Special(xBsf);
    t[0xbd] = Special(xBsr);
    t[0xbe] = Op("movsx", Gv, Eb);
    t[0xbf] = Op("movsx", Gv, Ew);
    t[0xc0] = Op("xadd", Eb, Gb, {}, fLock);
    t[0xc1] = Op("xadd", Ev, Gv, {}, fLock);
    t[0xc2] = Special(xCmpSse);
    t[0xc3] = Sse(rMovnti);
    t[0xc4] = Sse(rPinsrw);
    t[0xc5] = Sse(rPextrw);
    t[0xc6] = Sse(rShufps);
    t[0xc7] = Special(xGrp9);
    for (int r = 0; r < 8; ++r) {
        t[0xc8 + r] = Op("bswap", Zv);
    }
    constexpr std::uint8_t rowsDx[16] = {rAddsub,  rPsrlw,    rPsrld,   rPsrlq,   rPaddq,  rPmullw,
                                         rMovqD6,  rPmovmskb, rPsubusb, rPsubusw, rPminub, rPand,
                                         rPaddusb, rPaddusw,  rPmaxub,  rPandn};
    constexpr std::uint8_t rowsEx[16] = {rPavgb,    rPsraw,  rPsrad,  rPavgw,  rPmulhuw, rPmulhw,
                                         rCvtpd2dq, rMovntq, rPsubsb, rPsubsw, rPminsw,  rPor,
                                         rPaddsb,   rPaddsw, rPmaxsw, rPxor};
    constexpr std::uint8_t rowsFx[15] = {rLddqu,   rPsllw,  rPslld,    rPsllq, rPmuludq,
                                         rPmaddwd, rPsadbw, rMaskmovq, rPsubb, rPsubw,
                                         rPsubd,   rPsubq,  rPaddb,    rPaddw, rPaddd};
    for (int i = 0; i < 16; ++i) {
        t[0xd0 + i] = Sse(rowsDx[i]);
        t[0xe0 + i] = Sse(rowsEx[i]);
    }
    for (int i = 0; i < 15; ++i) {
        t[0xf0 + i] = Sse(rowsFx[i]);
    }
    t[0xff] = Op("ud0", Gv, Ev);
    return t;
}

constexpr std::array<Entry, 256> kOneByteMap = MakeOneByteMap();
constexpr std::array<Entry, 256> kTwoByteMap = MakeTwoByteMap();
constexpr std::array<SseRow, rSseRows> kSseRows = MakeSseRows();

// ---------------------------------------------------------------------------------------------
// x87: the memory forms by ModRM reg, and the register forms.

struct X87Memory {
    const char* name;
    Size size;
};

constexpr X87Memory kX87Memory[8][8] = {
    {{"fadd", sD},
     {"fmul", sD},
     {"fcom", sD},
     {"fcomp", sD},
     {"fsub", sD},
     {"fsubr", sD},
     {"fdiv", sD},
     {"fdivr", sD}},
    {{"fld", sD},
     {nullptr, sNone},
     {"fst", sD},
     {"fstp", sD},
     {"fldenv", sNone},
     {"fldcw", sW},
     {"fnstenv", sNone},
     {"fnstcw", sW}},
    {{"fiadd", sD},
     {"fimul", sD},
     {"ficom", sD},
     {"ficomp", sD},
     {"fisub", sD},
     {"fisubr", sD},
     {"fidiv", sD},
     {"fidivr", sD}},
    {{"fild", sD},
     {"fisttp", sD},
     {"fist", sD},
     {"fistp", sD},
     {nullptr, sNone},
     {"fld", sT},
     {nullptr, sNone},
     {"fstp", sT}},
    {{"fadd", sQ},
     {"fmul", sQ},
     {"fcom", sQ},
     {"fcomp", sQ},
     {"fsub", sQ},
     {"fsubr", sQ},
     {"fdiv", sQ},
     {"fdivr", sQ}},
    {{"fld", sQ},
     {"fisttp", sQ},
     {"fst", sQ},
     {"fstp", sQ},
     {"frstor", sNone},
     {nullptr, sNone},
     {"fnsave", sNone},
     {"fnstsw", sW}},
    {{"fiadd", sW},
     {"fimul", sW},
     {"ficom", sW},
     {"ficomp", sW},
     {"fisub", sW},
     {"fisubr", sW},
     {"fidiv", sW},
     {"fidivr", sW}},
    {{"fild", sW},
     {"fisttp", sW},
     {"fist", sW},
     {"fistp", sW},
     {"fbld", sT},
     {"fild", sQ},
     {"fbstp", sT},
     {"fistp", sQ}},
};

// Register forms: operands of a row of eight.
enum X87Operands : std::uint8_t {
    pNone,  // no operand
    pSti,   // st(i)
    pStSti, // st,st(i)
    pStiSt, // st(i),st
};

struct X87Row {
    const char* name;
    X87Operands operands;
};

// Rows of eight register forms (ModRM C0-FF) by escape byte; a row with no name is decoded
// per byte from kX87Single.
constexpr X87Row kX87Rows[8][8] = {
    {{"fadd", pStSti},
     {"fmul", pStSti},
     {"fcom", pSti},
     {"fcomp", pSti},
     {"fsub", pStSti},
     {"fsubr", pStSti},
     {"fdiv", pStSti},
     {"fdivr", pStSti}},
    {{"fld", pSti},
     {"fxch", pSti},
     {nullptr, pNone},
     {nullptr, pNone},
     {nullptr, pNone},
     {nullptr, pNone},
     {nullptr, pNone},
     {nullptr, pNone}},
    {{"fcmovb", pStSti},
     {"fcmove", pStSti},
     {"fcmovbe", pStSti},
     {"fcmovu", pStSti},
     {nullptr, pNone},
     {nullptr, pNone},
     {nullptr, pNone},
     {nullptr, pNone}},
    {{"fcmovnb", pStSti},
     {"fcmovne", pStSti},
     {"fcmovnbe", pStSti},
     {"fcmovnu", pStSti},
     {nullptr, pNone},
     {"fucomi", pStSti},
     {"fcomi", pStSti},
     {nullptr, pNone}},
    {{"fadd", pStiSt},
     {"fmul", pStiSt},
     {nullptr, pNone},
     {nullptr, pNone},
     {"fsubr", pStiSt},
     {"fsub", pStiSt},
     {"fdivr", pStiSt},
     {"fdiv", pStiSt}},
    {{"ffree", pSti},
     {nullptr, pNone},
     {"fst", pSti},
     {"fstp", pSti},
     {"fucom", pSti},
     {"fucomp", pSti},
     {nullptr, pNone},
     {nullptr, pNone}},
    {{"faddp", pStiSt},
     {"fmulp", pStiSt},
     {nullptr, pNone},
     {nullptr, pNone},
     {"fsubrp", pStiSt},
     {"fsubp", pStiSt},
     {"fdivrp", pStiSt},
     {"fdivp", pStiSt}},
    {{"ffreep", pSti},
     {nullptr, pNone},
     {nullptr, pNone},
     {nullptr, pNone},
     {nullptr, pNone},
     {"fucomip", pStSti},
     {"fcomip", pStSti},
     {nullptr, pNone}},
};

// Single register forms without an operand of a row: escape D9 rows 2 and 4-7, DA E9, DB E0-E7,
// DE D9, DF E0.
const char* X87Single(std::uint8_t escape, std::uint8_t modrm) {
    static constexpr const char* kD9[64] = {
        nullptr, nullptr,   nullptr,  nullptr,   nullptr,   nullptr,  nullptr,   nullptr,
        nullptr, nullptr,   nullptr,  nullptr,   nullptr,   nullptr,  nullptr,   nullptr,
        "fnop",  nullptr,   nullptr,  nullptr,   nullptr,   nullptr,  nullptr,   nullptr,
        nullptr, nullptr,   nullptr,  nullptr,   nullptr,   nullptr,  nullptr,   nullptr,
        "fchs",  "fabs",    nullptr,  nullptr,   "ftst",    "fxam",   nullptr,   nullptr,
        "fld1",  "fldl2t",  "fldl2e", "fldpi",   "fldlg2",  "fldln2", "fldz",    nullptr,
        "f2xm1", "fyl2x",   "fptan",  "fpatan",  "fxtract", "fprem1", "fdecstp", "fincstp",
        "fprem", "fyl2xp1", "fsqrt",  "fsincos", "frndint", "fscale", "fsin",    "fcos"};
    switch (escape) {
    case 0xd9:
        return kD9[modrm - 0xc0];
    case 0xda:
        return modrm == 0xe9 ? "fucompp" : nullptr;
    case 0xdb:
        return modrm == 0xe2 ? "fnclex" : modrm == 0xe3 ? "fninit" : nullptr;
    case 0xde:
        return modrm == 0xd9 ? "fcompp" : nullptr;
    case 0xdf:
        return modrm == 0xe0 ? "fnstsw" : nullptr;
    default:
        return nullptr;
    }
}

const char* AmdNowName(std::uint8_t suffix) {
    struct Name {
        std::uint8_t suffix;
        const char* name;
    };
    static constexpr Name kNames[] = {
        {0x0c, "pi2fw"},    {0x0d, "pi2fd"},   {0x1c, "pf2iw"},    {0x1d, "pf2id"},
        {0x8a, "pfnacc"},   {0x8e, "pfpnacc"}, {0x90, "pfcmpge"},  {0x94, "pfmin"},
        {0x96, "pfrcp"},    {0x97, "pfrsqrt"}, {0x9a, "pfsub"},    {0x9e, "pfadd"},
        {0xa0, "pfcmpgt"},  {0xa4, "pfmax"},   {0xa6, "pfrcpit1"}, {0xa7, "pfrsqit1"},
        {0xaa, "pfsubr"},   {0xae, "pfacc"},   {0xb0, "pfcmpeq"},  {0xb4, "pfmul"},
        {0xb6, "pfrcpit2"}, {0xb7, "pmulhrw"}, {0xbb, "pswapd"},   {0xbf, "pavgusb"}};
    for (const Name& n : kNames) {
        if (n.suffix == suffix) {
            return n.name;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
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
        if (!ReadModRM()) {
            return false;
        }
        if (mod_ == 3) {
            if (form.kind == kM) {
                return Invalid();
            }
            out.type = Operand::kText;
            if (form.kind == kQ) {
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
        // The rest are hint nops, except cache-line demotion (0F 1C /0) and the shadow-stack
        // forms of F3 0F 1E, which are not decoded; endbr32 and endbr64 are.
        const std::uint8_t prefix = MandatoryPrefix();
        if (opcode == 0x1c && mod_ != 3 && reg_ == 0) {
            return Invalid();
        }
        if (opcode == 0x1e && prefix == 0xf3) {
            if (mod_ == 3 && reg_ == 7 && (rm_ == 2 || rm_ == 3)) {
                repConsumed_ = true;
                SetName(rm_ == 3 ? "endbr32" : "endbr64");
                return true;
            }
            if (mod_ == 3 && reg_ == 1) {
                return Invalid();
            }
        }
        SetName("nop");
        return AddOperand(Ev, opcode);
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
    case xBound:
        // Bound-register instructions are not decoded; objdump rejects a missing bound
        // register after the first opcode byte.
        if (!ReadModRM()) {
            return false;
        }
        if (reg_ > 3 || (MandatoryPrefix() == 0x66 && mod_ == 3 && rm_ > 3)) {
            return ShortBad();
        }
        if (opcode == 0x1a && mod_ == 3 && MandatoryPrefix() == 0) {
            SetName("nop");
            return AddOperand(Ev, opcode);
        }
        return Invalid();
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
            if (index == opIndex_ && (opUsed_ || opConsumed_)) {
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
