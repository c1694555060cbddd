/* Text functions: copies, concatenation, truncation, searching, comparison,
 * number parsing, character tests and printf-style formatting of plain
 * NUL-terminated 8-bit strings (one character is one byte).
 *
 * Every string that a function here creates is allocated in the storage
 * manager's persistent area and belongs to the caller, who releases it with
 * TEXT_free. NULL arguments are accepted everywhere; unless stated otherwise
 * a NULL text acts as an empty string, and a NULL out argument receives
 * nothing (a function that would create a string for it creates none). */
#ifndef SYSS_TEXT_H
#define SYSS_TEXT_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TEXT_ERROR_BASE 1510000
#define TEXT_NO_TRANSLATION 1510000
#define TEXT_BAD_UTF8_LEAD_BYTE 1510001
#define TEXT_UTF8_TOO_LONG 1510002
#define TEXT_NON_ASCII_REPLACEMENT 1510003
#define TEXT_LOCALE_NOT_SUPPORTED 1510004
#define TEXT_BUFFER_OVERWRITTEN 1510005
#define TEXT_NULL_POINTER 1510006
#define TEXT_EXTRACT_PAST_END 1510007

/* Size of the block that TEXT_format_string formats into: at most
 * TEXT_FORMAT_BUFFER_SIZE - 1 characters fit. */
#define TEXT_FORMAT_BUFFER_SIZE 5000

/* ---- Module ---- */

void TEXT_init_module(void);
/* Switches raising on (non-zero) or off; returns the previous setting. */
bool TEXT_error_raise_error(int flag);
void TEXT_free(char *string);

/* ---- New strings ---- */

/* A copy that keeps only the bytes below 128. */
char *TEXT_init_string(const char *text);
char *TEXT_copy(const char *text);
/* first followed by second; first is released (it may be the same string
 * as second). */
char *TEXT_append(char *first, const char *second);
int TEXT_to_locale(char **out, const char *text);
/* The first n characters; returns the length stored. */
int TEXT_truncate(char **out, const char *text, int n);
/* The n characters from position start; false (and *out NULL) when the
 * text does not hold them or start or n is negative. */
bool TEXT_extract_characters(char **out, const char *text, int start, int n);
char *TEXT_format_string(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* ---- Queries ---- */

int TEXT_count_characters(const char *text);
int TEXT_strlen(const char *text);
int TEXT_strspn(const char *text, const char *set);
int TEXT_strcspn(const char *text, const char *set);
/* -1, 0 or 1, bytes compared as unsigned values; NULL sorts first. */
int TEXT_strcmp(const char *a, const char *b);
/* 1 with *position at the first occurrence of pattern in text, else 0. */
int TEXT_find_string(const char **position, const char *text, const char *pattern);
int TEXT_atoi(const char *text);
double TEXT_ator(const char *text);
int TEXT_to_rune(const char *text, int *length);
int TEXT_is_ascii(const char *character, int *value);
/* The text advanced by n characters, never past its terminator; a negative
 * n does not move it. */
const char *TEXT_skip_characters(const char *text, int n);

/* ---- In place ---- */

bool TEXT_replace_ascii(char *character, int replacement);
void TEXT_null_terminate(int n, char *buffer);

#ifdef __cplusplus
}
#endif

#endif
