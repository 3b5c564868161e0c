// The opcode tables of the x86 decoder (x86_decoder.cpp): the one-byte and two-byte maps, the
// groups that the ModRM reg field selects, the SSE rows that the mandatory prefix selects and the
// x87 forms, with the names of registers and conditions the decoder writes. Every table is a
// constant made while compiling, so the crash path reads them without any start-up code.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace core::x86 {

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
    kBnd,  // bound register in ModRM reg
    kBndM, // bound register in ModRM r/m, or memory of no stated size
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

inline constexpr OperandForm Eb{kE, sB}, Ew{kE, sW}, Ed{kE, sD}, Ev{kE, sV}, Gb{kG, sB}, Gw{kG, sW},
    Gd{kG, sD}, Gv{kG, sV}, Ib{kI, sB}, Iw{kI, sW}, Iz{kI, sZ}, Ibs{kIs, sV}, Jb{kJ, sB},
    Jz{kJ, sZ}, Ap{kA, sZ}, AL{kR, sB, 0}, CL{kR, sB, 1}, DX{kR, sW, 2}, eAX{kR, sV, 0}, Zb{kZ, sB},
    Zv{kZ, sV}, Ob{kO, sB}, Ov{kO, sV}, M{kM, sNone}, Mb{kM, sB}, Mw{kM, sW}, Md{kM, sD},
    Mq{kM, sQ}, Mx{kM, sX}, Mp{kM, sP}, Ma{kM, sA}, Xb{kX, sB}, Xv{kX, sV}, Yb{kY, sB}, Yv{kY, sV},
    One{kOne}, Pq{kP}, Qq{kQ, sQ}, Qd{kQ, sD}, Nq{kN}, Vx{kV}, Wx{kW, sX}, Wq{kW, sQ}, Wd{kW, sD},
    Ux{kU};

inline constexpr const char* kReg8[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
inline constexpr const char* kReg16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
inline constexpr const char* kReg32[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
inline constexpr const char* kSegReg[8] = {"es", "cs", "ss", "ds", "fs", "gs", "?", "?"};
inline constexpr const char* kMmx[8] = {"mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7"};
inline constexpr const char* kXmm[8] = {"xmm0", "xmm1", "xmm2", "xmm3",
                                        "xmm4", "xmm5", "xmm6", "xmm7"};
inline constexpr const char* kBoundReg[4] = {"bnd0", "bnd1", "bnd2", "bnd3"};
inline constexpr const char* kStiNames[8] = {"st(0)", "st(1)", "st(2)", "st(3)",
                                             "st(4)", "st(5)", "st(6)", "st(7)"};
inline constexpr const char* kCond[16] = {"o", "no", "b", "ae", "e", "ne", "be", "a",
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

// Rows of the SSE table: the entry for no prefix, 66, F3 and F2.
struct SseRow {
    Entry none, p66, pf3, pf2;
};

// ---------------------------------------------------------------------------------------------
// x87: the memory forms by ModRM reg, and the register forms.

struct X87Memory {
    const char* name;
    Size size;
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

extern const std::array<Entry, 256> kOneByteMap;
extern const std::array<Entry, 256> kTwoByteMap;
extern const std::array<std::array<Entry, 8>, gCount> kGroups;
extern const std::span<const SseRow> kSseRows; // by the `aux` of an entry flagged fSse
extern const std::array<SseRow, 2> kBoundRows; // 0F 1A and 0F 1B, by mandatory prefix
extern const X87Memory kX87Memory[8][8];       // by escape byte and ModRM reg
// Rows of eight register forms (ModRM C0-FF) by escape byte; a row with no name is decoded
// per byte by X87Single.
extern const X87Row kX87Rows[8][8];

// A register form without an operand in a row that kX87Rows leaves to single bytes: escape D9
// rows 2 and 4-7, DA E9, DB E0-E7, DE D9, DF E0; null for none.
const char* X87Single(std::uint8_t escape, std::uint8_t modrm);

// The 3DNow! instruction of an opcode suffix, null for none.
const char* AmdNowName(std::uint8_t suffix);

} // namespace core::x86
