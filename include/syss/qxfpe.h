/* Floating-point exception control: division by zero, overflow and invalid
 * operations trap, are reported according to the run's mode, and the
 * computation goes on with 0.0 as the result. */
#ifndef SYSS_QXFPE_H
#define SYSS_QXFPE_H

#include "syss/cmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Modes of a report. */
#define QXFPE_SILENT 1
#define QXFPE_NOTE_AND_LOG 2
#define QXFPE_NOTE_AND_REPORT 3
#define QXFPE_RAISE 4

void fpinit_(void);
void QXFPE_message(const char *text);
void fpe_message_(const CMSG *text);
int QXFPE_force_note_flag(int mode);
void QXFPE_disable_fpe_errors(void);
void QXFPE_enable_fpe_errors(void);
double int_overflow_to_zero_(const double *value);
void double_nan_to_zero_(void);

#ifdef __cplusplus
}
#endif

#endif
