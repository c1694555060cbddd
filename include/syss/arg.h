/* Command-line arguments: the argument vector of the run, plain arguments,
 * switches and their values, the program name, and the entry points for
 * Fortran-style callers. */
#ifndef SYSS_ARG_H
#define SYSS_ARG_H

#include "syss/cmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ARG_ERROR_BASE 1045000
#define ARG_SWITCH_NOT_FOUND 1045000
#define ARG_BUFFER_TOO_SMALL 1045001
#define ARG_ARGUMENT_NOT_FOUND 1045002

/* Status of ARG_get_switch besides ARG_SWITCH_NOT_FOUND. */
#define ARG_SWITCH_WITH_VALUE 0
#define ARG_SWITCH_WITHOUT_VALUE 1

/* The vector is kept, not copied: it must stay valid for the run. */
void ARG_init_module(int argc, char **argv);
int ARG_get_count(void);
const char *ARG_get_argument(int n);
const char *ARG_get_switch(const char *name, int min_length, int *status);
void ARG_get_argv(int *argc, char ***argv);
const char *ARG_get_program_name(void);

/* Fortran-style callers. */
int arg_ftn_get_count_(void);
int arg_ftn_get_argument_(const int *n, const int *max_length, CMSG *value);
int arg_ftn_get_switch_(const CMSG *name, const int *min_length, const int *max_length,
                        CMSG *value);
void arg_ftn_init_module_(void);
void ARG__wnt_get_command(void);
void getarg_(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
