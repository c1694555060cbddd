/* Counted message strings: the string type of the by-reference entry
 * points, its conversions to and from C strings, and the error-report
 * output methods (TSERR) that a program may register. */
#ifndef SYSS_CMSG_H
#define SYSS_CMSG_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define L_SPEC 132

typedef struct CMSG {
    int32_t length;        /* number of characters of the text */
    char text[L_SPEC + 1]; /* the characters, normally followed by a NUL */
} CMSG;

/* ---- Conversions ---- */

#define CMSG_ERROR_BASE 1135000
#define CMSG_NULL_SOURCE 1135000
#define CMSG_NULL_DESTINATION 1135001
#define CMSG_TOO_LONG 1135002
#define CMSG_CORRUPT 1135003

void CMSG_init_module(void);
void CMSG__register_decoder(void);
int CMSG_convert_c_to_cmsg(const char *source, CMSG *destination);
/* The destination must hold length + 1 bytes. */
int CMSG_convert_cmsg_to_c(const CMSG *source, char *destination);

/* ---- Error-report output ---- */

typedef void (*TSERR_text_fn)(const CMSG *text);
typedef void (*TSERR_report_fn)(const char *const *texts, int count);
typedef bool (*TSERR_decide_fn)(int count, const char *const *texts);

void TSERR_register_output_methods(TSERR_text_fn text_method, TSERR_report_fn report_method,
                                   TSERR_decide_fn decide_method);
/* Severity 2 ends the process with exit status 1 after the report. */
void TSERR_report_error(int severity, const char *const *texts, int count);
void tserr_(const int *severity, const int *length, const char *text);

#ifdef __cplusplus
}
#endif

#endif
