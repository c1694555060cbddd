// Completing a trapped x87 instruction: a decoder of the instructions that
// can raise an invalid-operation, division-by-zero or overflow trap, and
// the edits of the saved floating-point state that store a replacement
// result and let the program go on.
//
// The x87 unit reports a trap at the next floating-point instruction after
// the faulting one; the saved state names the faulting instruction
// (ErrorOffset) and its memory operand (DataOffset), and execution goes on
// at the instruction that reported the trap. For invalid operation and
// division by zero the faulting instruction has changed nothing; for an
// overflow with a register destination it has stored a rescaled result and
// popped the stack, while an overflowing store to memory has done neither.
//
// Values are moved as bytes only: no floating-point instruction runs here
// on a value that could itself trap.
#include "x87_fixup.h"

#include <stdint.h>
#include <string.h>

namespace {

// Status-word bits.
constexpr uint16_t kInvalid = 0x0001;
constexpr uint16_t kZeroDivide = 0x0004;
constexpr uint16_t kOverflow = 0x0008;
constexpr uint16_t kUnderflow = 0x0010;
constexpr uint16_t kInexact = 0x0020;
constexpr uint16_t kExceptionBits = 0x80FF; // the flags, stack fault, summary and busy
constexpr uint16_t kC0 = 0x0100;
constexpr uint16_t kC2 = 0x0400;
constexpr uint16_t kC3 = 0x4000;
constexpr int kTopShift = 11;

// Flags of the processor's EFLAGS set by the comparisons into EFLAGS.
constexpr DWORD kCarry = 0x0001;
constexpr DWORD kParity = 0x0004;
constexpr DWORD kAdjust = 0x0010;
constexpr DWORD kZero = 0x0040;
constexpr DWORD kSign = 0x0080;
constexpr DWORD kOverflowFlag = 0x0800;

constexpr int kRegisterBytes = 10;
constexpr int kFxStatus = 2;
constexpr int kFxTag = 4;
constexpr int kFxRegisters = 32;
constexpr int kFxRegisterStride = 16;

enum class Dest {
    Unknown,
    St0,      // ST(0) := ST(0) op source
    StI,      // ST(i) := ST(i) op ST(0)
    Push,     // a load: the value is pushed
    Mem,      // a store to the memory operand
    CompareC, // condition codes C3, C2, C0
    CompareE, // ZF, PF, CF of EFLAGS
};

struct Decoded {
    Dest dest = Dest::Unknown;
    int index = 0; // i of ST(i)
    int pops = 0;
    int operation = _FpCodeUnspecified;
    int format = _FpFormatFp80; // of the result
    int size = 0;               // bytes written to memory
};

constexpr int kArithmetic[8] = {
    _FpCodeAdd,      _FpCodeMultiply, _FpCodeCompare, _FpCodeCompare,
    _FpCodeSubtract, _FpCodeSubtract, _FpCodeDivide,  _FpCodeDivide,
};

// The arithmetic group of D8, DA, DC and DE with a memory operand.
Decoded memory_arithmetic(int reg) {
    Decoded d;
    d.operation = kArithmetic[reg];
    if (reg == 2 || reg == 3) {
        d.dest = Dest::CompareC;
        d.format = _FpFormatCompare;
        d.pops = reg == 3 ? 1 : 0;
    } else {
        d.dest = Dest::St0;
    }
    return d;
}

Decoded store(int format, int size, int pops, int operation) {
    Decoded d;
    d.dest = Dest::Mem;
    d.format = format;
    d.size = size;
    d.pops = pops;
    d.operation = operation;
    return d;
}

Decoded load() {
    Decoded d;
    d.dest = Dest::Push;
    d.operation = _FpCodeConvert;
    return d;
}

Decoded on_register(Dest dest, int index, int pops, int operation) {
    Decoded d;
    d.dest = dest;
    d.index = index;
    d.pops = pops;
    d.operation = operation;
    if (dest == Dest::CompareC || dest == Dest::CompareE)
        d.format = _FpFormatCompare;
    return d;
}

Decoded decode_memory(int opcode, int reg) {
    switch (opcode) {
    case 0xD8: // m32real
    case 0xDA: // m32int
    case 0xDC: // m64real
    case 0xDE: // m16int
        return memory_arithmetic(reg);
    case 0xD9:
        if (reg == 0)
            return load();
        if (reg == 2 || reg == 3)
            return store(_FpFormatFp32, 4, reg - 2, _FpCodeConvert);
        break;
    case 0xDD:
        if (reg == 0)
            return load();
        if (reg == 1)
            return store(_FpFormatI64, 8, 1, _FpCodeConvertTrunc);
        if (reg == 2 || reg == 3)
            return store(_FpFormatFp64, 8, reg - 2, _FpCodeConvert);
        break;
    case 0xDB:
        if (reg == 1)
            return store(_FpFormatI32, 4, 1, _FpCodeConvertTrunc);
        if (reg == 2 || reg == 3)
            return store(_FpFormatI32, 4, reg - 2, _FpCodeConvert);
        break;
    case 0xDF:
        if (reg == 1)
            return store(_FpFormatI16, 2, 1, _FpCodeConvertTrunc);
        if (reg == 2 || reg == 3)
            return store(_FpFormatI16, 2, reg - 2, _FpCodeConvert);
        if (reg == 7)
            return store(_FpFormatI64, 8, 1, _FpCodeConvert);
        break;
    }
    return Decoded{};
}

Decoded decode_register(int opcode, int modrm) {
    int reg = (modrm >> 3) & 7;
    int i = modrm & 7;
    switch (opcode) {
    case 0xD8:
        if (reg == 2 || reg == 3)
            return on_register(Dest::CompareC, i, reg - 2, _FpCodeCompare);
        return on_register(Dest::St0, 0, 0, kArithmetic[reg]);
    case 0xDC:
        if (reg != 2 && reg != 3)
            return on_register(Dest::StI, i, 0, kArithmetic[reg]);
        break;
    case 0xDE:
        if (modrm == 0xD9) // fcompp
            return on_register(Dest::CompareC, 1, 2, _FpCodeCompare);
        if (reg != 2 && reg != 3)
            return on_register(Dest::StI, i, 1, kArithmetic[reg]);
        break;
    case 0xD9:
        switch (modrm) {
        case 0xE4: // ftst
            return on_register(Dest::CompareC, 0, 0, _FpCodeCompare);
        case 0xF1: // fyl2x
        case 0xF9: // fyl2xp1
            return on_register(Dest::StI, 1, 1, _FpCodeLog);
        case 0xF3: // fpatan
            return on_register(Dest::StI, 1, 1, _FpCodeAtan2);
        case 0xF5: // fprem1
            return on_register(Dest::St0, 0, 0, _FpCodeRemainder);
        case 0xF8: // fprem
            return on_register(Dest::St0, 0, 0, _FpCodeFmod);
        case 0xFA: // fsqrt
            return on_register(Dest::St0, 0, 0, _FpCodeSquareRoot);
        case 0xFC: // frndint
            return on_register(Dest::St0, 0, 0, _FpCodeRound);
        case 0xFD: // fscale
            return on_register(Dest::St0, 0, 0, _FpCodeLdexp);
        }
        break;
    case 0xDA:
        if (modrm == 0xE9) // fucompp
            return on_register(Dest::CompareC, 1, 2, _FpCodeCompare);
        break;
    case 0xDB:
        if (reg == 5 || reg == 6) // fucomi, fcomi
            return on_register(Dest::CompareE, i, 0, _FpCodeCompare);
        break;
    case 0xDD:
        if (reg == 4 || reg == 5) // fucom, fucomp
            return on_register(Dest::CompareC, i, reg - 4, _FpCodeCompare);
        break;
    case 0xDF:
        if (reg == 5 || reg == 6) // fucomip, fcomip
            return on_register(Dest::CompareE, i, 1, _FpCodeCompare);
        break;
    }
    return Decoded{};
}

bool is_prefix(uint8_t b) {
    switch (b) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0x9B:
        return true;
    }
    return false;
}

Decoded decode(const uint8_t *code) {
    int at = 0;
    while (at < 4 && is_prefix(code[at]))
        ++at;
    uint8_t opcode = code[at];
    uint8_t modrm = code[at + 1];
    if (opcode < 0xD8 || opcode > 0xDF)
        return Decoded{};
    if ((modrm >> 6) == 3)
        return decode_register(opcode, modrm);
    return decode_memory(opcode, (modrm >> 3) & 7);
}

// The x87 state of a context: stack-ordered registers and the full tag
// word (two bits per physical register: 0 valid, 1 zero, 2 special, 3
// empty).
struct X87 {
    uint16_t control;
    uint16_t status;
    uint16_t tags;
    uint8_t st[8][kRegisterBytes];

    int top() const { return (status >> kTopShift) & 7; }
    void set_top(int t) {
        status = static_cast<uint16_t>((status & ~(7 << kTopShift)) | ((t & 7) << kTopShift));
    }
    int physical(int i) const { return (top() + i) & 7; }
    void set_tag(int physical_register, int tag) {
        int shift = 2 * physical_register;
        tags = static_cast<uint16_t>((tags & ~(3 << shift)) | (tag << shift));
    }
    int tag(int physical_register) const { return (tags >> (2 * physical_register)) & 3; }

    static int classify(const uint8_t *value) {
        uint16_t exponent = static_cast<uint16_t>((value[8] | (value[9] << 8)) & 0x7FFF);
        bool mantissa_zero = true;
        for (int b = 0; b < 8; ++b)
            mantissa_zero = mantissa_zero && value[b] == 0;
        if (exponent == 0 && mantissa_zero)
            return 1;
        if (exponent == 0 || exponent == 0x7FFF || !(value[7] & 0x80))
            return 2;
        return 0;
    }
    void set(int i, const uint8_t *value) {
        memcpy(st[i], value, kRegisterBytes);
        set_tag(physical(i), classify(value));
    }
    void pop() {
        set_tag(physical(0), 3);
        uint8_t first[kRegisterBytes];
        memcpy(first, st[0], kRegisterBytes);
        memmove(st[0], st[1], 7 * kRegisterBytes);
        memcpy(st[7], first, kRegisterBytes);
        set_top(top() + 1);
    }
    void push(const uint8_t *value) {
        uint8_t last[kRegisterBytes];
        memcpy(last, st[7], kRegisterBytes);
        memmove(st[1], st[0], 7 * kRegisterBytes);
        memcpy(st[0], last, kRegisterBytes);
        set_top(top() - 1);
        set(0, value);
    }
};

bool has_extended(const CONTEXT &c) {
    return (c.ContextFlags & CONTEXT_EXTENDED_REGISTERS) == CONTEXT_EXTENDED_REGISTERS;
}

X87 read_state(const CONTEXT &c) {
    X87 s;
    s.control = static_cast<uint16_t>(c.FloatSave.ControlWord);
    s.status = static_cast<uint16_t>(c.FloatSave.StatusWord);
    s.tags = static_cast<uint16_t>(c.FloatSave.TagWord);
    memcpy(s.st, c.FloatSave.RegisterArea, sizeof s.st);
    return s;
}

// Writes the state back into the saved area and, when the context carries
// it, into the extended (FXSAVE) image as well, so that whichever of them
// is restored holds the same state.
void write_state(CONTEXT &c, const X87 &s) {
    c.FloatSave.StatusWord = (c.FloatSave.StatusWord & 0xFFFF0000u) | s.status;
    c.FloatSave.TagWord = (c.FloatSave.TagWord & 0xFFFF0000u) | s.tags;
    memcpy(c.FloatSave.RegisterArea, s.st, sizeof s.st);
    if (!has_extended(c))
        return;
    uint8_t *fx = c.ExtendedRegisters;
    memcpy(fx + kFxStatus, &s.status, 2);
    uint8_t abridged = 0;
    for (int r = 0; r < 8; ++r)
        if (s.tag(r) != 3)
            abridged = static_cast<uint8_t>(abridged | (1 << r));
    fx[kFxTag] = abridged;
    for (int i = 0; i < 8; ++i) {
        uint8_t *slot = fx + kFxRegisters + i * kFxRegisterStride;
        memset(slot, 0, kFxRegisterStride);
        memcpy(slot, s.st[i], kRegisterBytes);
    }
}

// The state as the extended image holds it; the abridged tags are widened
// by the contents of the registers.
X87 read_extended(const CONTEXT &c) {
    X87 s;
    const uint8_t *fx = c.ExtendedRegisters;
    memcpy(&s.control, fx, 2);
    memcpy(&s.status, fx + kFxStatus, 2);
    for (int i = 0; i < 8; ++i)
        memcpy(s.st[i], fx + kFxRegisters + i * kFxRegisterStride, kRegisterBytes);
    s.tags = 0xFFFF;
    for (int i = 0; i < 8; ++i) {
        int r = s.physical(i);
        if (fx[kFxTag] & (1 << r))
            s.set_tag(r, X87::classify(s.st[i]));
    }
    return s;
}

bool extended_differs(const CONTEXT &c, const syss_fpe::X87Snapshot &before) {
    if (memcmp(c.ExtendedRegisters, before.extended, 8) != 0)
        return true;
    return memcmp(c.ExtendedRegisters + kFxRegisters, before.extended + kFxRegisters,
                  8 * kFxRegisterStride) != 0;
}

bool saved_differs(const CONTEXT &c, const syss_fpe::X87Snapshot &before) {
    const FLOATING_SAVE_AREA &now = c.FloatSave;
    const FLOATING_SAVE_AREA &was = before.saved;
    return (now.StatusWord & 0xFFFF) != (was.StatusWord & 0xFFFF) ||
           (now.TagWord & 0xFFFF) != (was.TagWord & 0xFFFF) ||
           memcmp(now.RegisterArea, was.RegisterArea, sizeof now.RegisterArea) != 0;
}

_FPIEEE_EXCEPTION_FLAGS flags_of(uint16_t bits) {
    _FPIEEE_EXCEPTION_FLAGS f{};
    f.Inexact = (bits & kInexact) != 0;
    f.Underflow = (bits & kUnderflow) != 0;
    f.Overflow = (bits & kOverflow) != 0;
    f.ZeroDivide = (bits & kZeroDivide) != 0;
    f.InvalidOperation = (bits & kInvalid) != 0;
    return f;
}

int precision_of(uint16_t control) {
    switch ((control >> 8) & 3) {
    case 0:
        return _FpPrecision24;
    case 2:
        return _FpPrecision53;
    }
    return _FpPrecisionFull;
}

// The record's result as an 80-bit register value.
bool result_as_register(const _FPIEEE_VALUE &v, uint8_t *out) {
    if (v.Format != _FpFormatFp80)
        return false;
    memcpy(out, &v.Value.Fp80Value, kRegisterBytes);
    return true;
}

void set_compare(X87 &s, CONTEXT &c, Dest dest, int result) {
    bool c3 = result == _FpCompareEqual || result == _FpCompareUnordered;
    bool c2 = result == _FpCompareUnordered;
    bool c0 = result == _FpCompareLess || result == _FpCompareUnordered;
    if (dest == Dest::CompareC) {
        s.status = static_cast<uint16_t>(s.status & ~(kC0 | kC2 | kC3));
        s.status =
            static_cast<uint16_t>(s.status | (c3 ? kC3 : 0) | (c2 ? kC2 : 0) | (c0 ? kC0 : 0));
        return;
    }
    c.EFlags &= ~(kCarry | kParity | kAdjust | kZero | kSign | kOverflowFlag);
    c.EFlags |= (c3 ? kZero : 0) | (c2 ? kParity : 0) | (c0 ? kCarry : 0);
}

} // namespace

int syss_fpe::x87_ieee_filter(EXCEPTION_POINTERS *info, ieee_handler_fn handler) {
    if (!info || !info->ContextRecord || !handler)
        return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT &c = *info->ContextRecord;
    if ((c.ContextFlags & CONTEXT_FLOATING_POINT) != CONTEXT_FLOATING_POINT)
        return EXCEPTION_CONTINUE_SEARCH;
    const uint8_t *code = reinterpret_cast<const uint8_t *>(c.FloatSave.ErrorOffset);
    if (IsBadReadPtr(code, 8))
        return EXCEPTION_CONTINUE_SEARCH;
    Decoded d = decode(code);
    if (d.dest == Dest::Unknown)
        return EXCEPTION_CONTINUE_SEARCH;

    X87 s = read_state(c);
    uint16_t enabled = static_cast<uint16_t>(~s.control & 0x3F);
    uint16_t raised = static_cast<uint16_t>(s.status & 0x3F);
    uint16_t cause = static_cast<uint16_t>(raised & enabled);
    if (!(cause & (kInvalid | kZeroDivide | kOverflow)))
        return EXCEPTION_CONTINUE_SEARCH;
    void *memory = reinterpret_cast<void *>(c.FloatSave.DataOffset);
    if (d.dest == Dest::Mem && IsBadWritePtr(memory, static_cast<UINT_PTR>(d.size)))
        return EXCEPTION_CONTINUE_SEARCH;

    _FPIEEE_RECORD record;
    memset(&record, 0, sizeof record);
    record.RoundingMode = (s.control >> 10) & 3;
    record.Precision = static_cast<unsigned>(precision_of(s.control));
    record.Operation = static_cast<unsigned>(d.operation);
    record.Cause = flags_of(cause);
    record.Enable = flags_of(enabled);
    record.Status = flags_of(raised);
    record.Result.Format = static_cast<unsigned>(d.format);

    int answer = handler(&record);
    if (answer != EXCEPTION_CONTINUE_EXECUTION || !record.Result.OperandValid)
        return answer == EXCEPTION_CONTINUE_EXECUTION ? EXCEPTION_CONTINUE_SEARCH : answer;

    // An overflow into a register has been stored, rescaled, and popped.
    bool stored = (cause & kOverflow) && d.dest != Dest::Mem;
    uint8_t value[kRegisterBytes];
    switch (d.dest) {
    case Dest::St0:
    case Dest::StI:
    case Dest::Push: {
        if (!result_as_register(record.Result, value))
            return EXCEPTION_CONTINUE_SEARCH;
        int index = d.dest == Dest::St0 ? 0 : d.index;
        if (d.dest == Dest::Push) {
            s.push(value);
        } else if (stored) {
            // A destination that the pop took away (ST(0) of a popping
            // form) keeps nothing of the result.
            if (index >= d.pops)
                s.set(index - d.pops, value);
        } else {
            s.set(index, value);
            for (int p = 0; p < d.pops; ++p)
                s.pop();
        }
        break;
    }
    case Dest::Mem:
        memcpy(memory, &record.Result.Value, static_cast<size_t>(d.size));
        for (int p = 0; p < d.pops; ++p)
            s.pop();
        break;
    case Dest::CompareC:
    case Dest::CompareE:
        set_compare(s, c, d.dest, record.Result.Value.CompareValue);
        for (int p = 0; p < d.pops; ++p)
            s.pop();
        break;
    case Dest::Unknown:
        return EXCEPTION_CONTINUE_SEARCH;
    }
    s.status = static_cast<uint16_t>(s.status & ~kExceptionBits);
    write_state(c, s);
    return EXCEPTION_CONTINUE_EXECUTION;
}

syss_fpe::X87Snapshot syss_fpe::x87_snapshot(const CONTEXT &c) {
    X87Snapshot snapshot;
    snapshot.saved = c.FloatSave;
    memcpy(snapshot.extended, c.ExtendedRegisters, sizeof snapshot.extended);
    return snapshot;
}

void syss_fpe::x87_settle(CONTEXT &c, const X87Snapshot &before) {
    X87 s = read_state(c);
    if (has_extended(c) && extended_differs(c, before) && !saved_differs(c, before))
        s = read_extended(c);
    for (int i = 0; i < 8; ++i)
        if (s.tag(s.physical(i)) != 3)
            s.set_tag(s.physical(i), X87::classify(s.st[i]));
    s.status = static_cast<uint16_t>(s.status & ~kExceptionBits);
    write_state(c, s);
}
