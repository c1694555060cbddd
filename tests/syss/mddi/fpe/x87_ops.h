// x87 instruction forms that trap once invalid operation, division by zero
// and overflow are armed. Each routine loads its operands, runs the
// trapping instruction and stores the result; the operand values live in
// memory so that the compiler cannot fold them.
#pragma once

#include <stdint.h>

namespace fpe_test {

// Runs one form and returns what the program sees: the stored result, or
// for comparisons the flags they set.
using X87Op = double (*)();

// Whether the x87 register stack is empty (every tag "empty").
bool x87_stack_empty();

double op_fdivp_register(); // DE F9: ST(1) := ST(1) / ST(0), pop
double op_fdiv_m64();       // DC /6: ST(0) := ST(0) / m64
double op_fidiv_m32();      // DA /6: ST(0) := ST(0) / m32int
double op_fmulp_overflow(); // DE C9 on two extended values
// DE C8: ST(0) := ST(0) * ST(0), pop: the overflowing result is popped
// with its register, and the 1.0 below it is what remains
double op_fmulp_self_overflow();
double op_fstp_m64_overflow(); // DD /3 of an extended value beyond double
double op_fstp_m32_overflow(); // D9 /3 of a double beyond float
double op_fistp_m32_invalid(); // DB /3 of a value beyond 32 bits
double op_fsqrt_invalid();     // D9 FA of -1
double op_fyl2x_log_zero();    // D9 F1: 1 * log2(0), pop
double op_fld_snan();          // DD /0 of a signalling NaN
double op_fcomip_nan();        // DF F1 against a quiet NaN: ZF PF CF as 4, 2, 1
// DC /2 against a quiet NaN: C3 C2 C0 as 4, 2, 1, read by a waiting
// instruction (a non-waiting read would see them before the trap is taken)
double op_fcom_nan();
double op_stack_overflow();  // nine loads: a stack fault
double op_denormal();        // a denormal operand (its trap stays masked)
double op_divide_compiled(); // 1.0 / 0.0 as the compiler writes it

} // namespace fpe_test
