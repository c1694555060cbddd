/* The trace-back test library: the routines of routines.S, a table of their
 * labels, and room for a debug directory that the tests fill in when they
 * write copies of this library with debug data appended. */
#include "tracedll.h"

#define LABELS(X)                                                                                  \
    X(tw_plain_outer)                                                                              \
    X(tw_plain_outer_ret)                                                                          \
    X(tw_plain_outer_end)                                                                          \
    X(tw_plain_inner)                                                                              \
    X(tw_plain_inner_ret) X(tw_plain_inner_end) X(tw_tail_call) X(tw_after_tail)                   \
        X(tw_after_tail_end) X(tw_fpo_outer) X(tw_fpo_outer_ret) X(tw_fpo_outer_end)               \
            X(tw_fpo_inner) X(tw_fpo_inner_ret) X(tw_fpo_inner_end) X(tw_bp_outer)                 \
                X(tw_bp_outer_ret) X(tw_bp_outer_end) X(tw_bp_inner) X(tw_bp_inner_ret)            \
                    X(tw_bp_inner_end) X(tw_seh_run) X(tw_seh_run_ret) X(tw_seh_filter)            \
                        X(tw_seh_filter_ret) X(tw_seh_run_end) X(tw_first_fault)                   \
                            X(tw_first_fault_insn) X(tw_first_fault_resume) X(tw_first_fault_end)  \
                                X(tw_fault) X(tw_fault_insn) X(tw_fault_resume) X(tw_fault_end)    \
                                    X(tw_fpo_fault) X(tw_fpo_fault_insn) X(tw_fpo_fault_resume)    \
                                        X(tw_fpo_fault_end) X(tw_bp_fault) X(tw_bp_fault_insn)     \
                                            X(tw_bp_fault_resume) X(tw_bp_fault_end)

#define DECLARE(name) extern const char name##_label[] __asm__("_" #name);
LABELS(DECLARE)

#define ROW(name) {#name, name##_label},
static const tw_label labels[] = {LABELS(ROW){0, 0}};

__declspec(dllexport) const tw_label *tw_labels(void) {
    return labels;
}

/* Room for three debug directory entries of 28 bytes, found by its text. */
__declspec(dllexport) const char tw_debug_space[84] =
    "tracedll debug directory space: three entries of 28 bytes each, filled by the tests";
