#include "core/x86/x86_tables.h"

namespace core::x86 {
namespace {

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

constexpr const char* kAluNames[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};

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

constexpr std::array<SseRow, rSseRows> kSseRowTable = MakeSseRows();

} // namespace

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

constexpr std::array<Entry, 256> kOneByteMap = MakeOneByteMap();
constexpr std::array<Entry, 256> kTwoByteMap = MakeTwoByteMap();
constexpr std::span<const SseRow> kSseRows = kSseRowTable;

// Their memory operands name no size; bndcl, bndcu and bndcn check a 32-bit register or an
// address.
constexpr OperandForm Bnd{kBnd}, BndM{kBndM}, R32M{kE, sNone};
constexpr std::array<SseRow, 2> kBoundRows = {{
    {Op("bndldx", Bnd, M), Op("bndmov", Bnd, BndM), Op("bndcl", Bnd, R32M), Op("bndcu", Bnd, R32M)},
    {Op("bndstx", M, Bnd), Op("bndmov", BndM, Bnd), Op("bndmk", Bnd, M), Op("bndcn", Bnd, R32M)},
}};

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

} // namespace core::x86
