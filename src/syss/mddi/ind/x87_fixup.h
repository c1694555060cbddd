// Completing a trapped x87 instruction from an exception's context.
#pragma once

#include <windows.h>

#include <fpieee.h>

namespace syss_fpe {

using ieee_handler_fn = int(__cdecl *)(_FPIEEE_RECORD *);

// Stands in for the C runtime's IEEE filter when that filter cannot decode
// the faulting x87 instruction: decodes the instruction that the context's
// floating-point state points to, fills an IEEE record with its operation,
// the causes, enables and status of the trap and the format of its result
// (the operands are not filled), and asks the handler. When the handler
// answers EXCEPTION_CONTINUE_EXECUTION with a valid result, the result is
// stored where the instruction would have put it, the stack is popped as
// the instruction would have popped it, the pending exceptions are cleared
// and EXCEPTION_CONTINUE_EXECUTION is returned. An instruction that is not
// known gives EXCEPTION_CONTINUE_SEARCH without asking the handler.
int x87_ieee_filter(EXCEPTION_POINTERS *info, ieee_handler_fn handler);

// The two images of the x87 state that a context carries: the saved area
// and the extended (FXSAVE) registers. Which of them is restored when
// execution continues depends on the system, and a C runtime's IEEE filter
// may edit only one.
struct X87Snapshot {
    FLOATING_SAVE_AREA saved;
    BYTE extended[160];
};

X87Snapshot x87_snapshot(const CONTEXT &context);

// After the C runtime's IEEE filter has let the instruction continue:
// carries its edits of one image over to the other and clears the pending
// exceptions in both, so that the result it stored is the one the program
// sees and the trap is not raised again.
void x87_settle(CONTEXT &context, const X87Snapshot &before);

} // namespace syss_fpe
