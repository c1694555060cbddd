/*
 * The op_ routines bring volatile operands into a calculation that meets one exceptional condition
 * and return what is left afterwards. The x87 unit takes an unmasked exception at the next waiting
 * floating-point instruction, so the store or fwait after the failing instruction is part of each
 * trapping sequence. Results preset to 7 let a destination that was never written be told from a
 * 0.0 supplied by the trap filter. Arming the traps is left to the caller.
 */
#include "x87_ops.h"

#include <string.h>

namespace {

volatile double one = 1.0;
volatile double zero = 0.0;
volatile double minus_one = -1.0;
// Fits a double but is beyond both float and a 32-bit integer.
volatile double big = 1e308;
volatile int32_t izero = 0;
// Fits the extended format, while its square, 1e8000, does not; as a double it overflows already.
volatile long double huge = 1e4000L;
volatile double tiny = 1e-310; // denormal
// The exponent bits are all ones in both patterns; the top fraction bit is clear for the
// signalling NaN and set for the quiet one.
volatile uint64_t snan_bits = 0x7FF0000000000001ull;
volatile uint64_t qnan_bits = 0x7FF8000000000000ull;

} // namespace

namespace fpe_test {

bool x87_stack_empty() {
    uint32_t env[7];
    // Storing the environment also masks all exceptions, so it is loaded back at once to keep the
    // armed traps.
    __asm__ volatile("fnstenv %0\n\tfldenv %0" : "=m"(env) : : "memory");
    // The tag word has two bits for each of the eight registers, and 11 means empty. The upper
    // half of the slot is not part of it.
    return (env[2] & 0xFFFF) == 0xFFFF;
}

double op_fdivp_register() {
    double r = 7.0;
    // Given as bytes, the operand order does not depend on how an assembler reads the fdivp and
    // fdivrp names.
    __asm__ volatile("fldl %1\n\tfldl %2\n\t.byte 0xDE, 0xF9\n\tfstpl %0"
                     : "=m"(r)
                     : "m"(one), "m"(zero)
                     : "memory", "st", "st(1)");
    return r;
}

double op_fdiv_m64() {
    double r = 7.0;
    __asm__ volatile("fldl %1\n\tfdivl %2\n\tfstpl %0"
                     : "=m"(r)
                     : "m"(one), "m"(zero)
                     : "memory", "st");
    return r;
}

double op_fidiv_m32() {
    double r = 7.0;
    __asm__ volatile("fldl %1\n\tfidivl %2\n\tfstpl %0"
                     : "=m"(r)
                     : "m"(one), "m"(izero)
                     : "memory", "st");
    return r;
}

double op_fmulp_overflow() {
    double r = 7.0;
    __asm__ volatile("fldt %1\n\tfldt %1\n\t.byte 0xDE, 0xC9\n\tfstpl %0"
                     : "=m"(r)
                     : "m"(huge)
                     : "memory", "st", "st(1)");
    return r;
}

double op_fmulp_self_overflow() {
    double r = 7.0;
    __asm__ volatile("fldl %1\n\tfldt %2\n\t.byte 0xDE, 0xC8\n\tfstpl %0"
                     : "=m"(r)
                     : "m"(one), "m"(huge)
                     : "memory", "st", "st(1)");
    return r;
}

double op_fstp_m64_overflow() {
    double r = 7.0;
    // The fwait takes the trap before r is read. As a trapped store writes nothing, r is also an
    // input, which keeps its 7.0 meaningful.
    __asm__ volatile("fldt %1\n\tfstpl %0\n\tfwait" : "+m"(r) : "m"(huge) : "memory", "st");
    return r;
}

double op_fstp_m32_overflow() {
    float r = 7.0f;
    __asm__ volatile("fldl %1\n\tfstps %0\n\tfwait" : "+m"(r) : "m"(big) : "memory", "st");
    return r;
}

double op_fistp_m32_invalid() {
    int32_t r = 7;
    __asm__ volatile("fldl %1\n\tfistpl %0\n\tfwait" : "+m"(r) : "m"(big) : "memory", "st");
    return r;
}

double op_fsqrt_invalid() {
    double r = 7.0;
    __asm__ volatile("fldl %1\n\tfsqrt\n\tfstpl %0" : "=m"(r) : "m"(minus_one) : "memory", "st");
    return r;
}

double op_fyl2x_log_zero() {
    double r = 7.0;
    __asm__ volatile("fld1\n\tfldl %1\n\tfyl2x\n\tfstpl %0"
                     : "=m"(r)
                     : "m"(zero)
                     : "memory", "st", "st(1)");
    return r;
}

double op_fld_snan() {
    double r = 7.0;
    __asm__ volatile("fldl %1\n\tfstpl %0" : "=m"(r) : "m"(snan_bits) : "memory", "st");
    return r;
}

double op_fcomip_nan() {
    uint32_t flags = 0;
    __asm__ volatile("fldl %1\n\tfldl %2\n\t.byte 0xDF, 0xF1\n\tfstp %%st(0)\n\t"
                     "pushfl\n\tpopl %0"
                     : "=r"(flags)
                     : "m"(qnan_bits), "m"(one)
                     : "memory", "cc", "st", "st(1)");
    // A masked unordered comparison would set all three flags and give 7; "equal" sets ZF alone
    // and gives 4.
    return ((flags & 0x40) ? 4 : 0) + ((flags & 0x04) ? 2 : 0) + ((flags & 0x01) ? 1 : 0);
}

double op_fcom_nan() {
    uint16_t status = 0;
    __asm__ volatile("fldl %1\n\tfcoml %2\n\tfstsw %%ax\n\tfstp %%st(0)\n\tmovw %%ax, %0"
                     : "=m"(status)
                     : "m"(qnan_bits), "m"(one)
                     : "memory", "eax", "st");
    return ((status & 0x4000) ? 4 : 0) + ((status & 0x0400) ? 2 : 0) + ((status & 0x0100) ? 1 : 0);
}

double op_stack_overflow() {
    double r = 7.0;
    // Eight loads fill the stack and the ninth overflows it. The closing fninit empties the
    // registers that the single store leaves behind.
    __asm__ volatile("fldl %1\n\tfldl %1\n\tfldl %1\n\tfldl %1\n\tfldl %1\n\t"
                     "fldl %1\n\tfldl %1\n\tfldl %1\n\tfldl %1\n\tfstpl %0\n\tfninit"
                     : "=m"(r)
                     : "m"(one)
                     : "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)",
                       "st(7)");
    return r;
}

double op_denormal() {
    // The last factor lifts 1e-310 to about 1e-10, an ordinary number.
    return tiny * one * 1e300;
}

double op_divide_compiled() {
    return one / zero;
}

} // namespace fpe_test
