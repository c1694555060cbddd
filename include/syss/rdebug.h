/* Debug switches: the debug-token switches (debugging is switched off in
 * this system, every query answers at once) and the stack-debug state. */
#ifndef SYSS_RDEBUG_H
#define SYSS_RDEBUG_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Debug tokens ---- */

#define RDEBUG_OFF 0
#define RDEBUG_ON 1
#define RDEBUG_NOT_ENABLED 2 /* debugging not enabled, or the token is unknown */

void RDEBUG_init_module(void);
void RDEBUG_register_token(const char *name);
void RDEBUG_set_flag(const char *name, int value);
int RDEBUG_ask_flag(const char *name, bool quiet);
/* Stores the list of tokens with the given value in *list and returns
 * their number; a NULL list is an internal error. */
int RDEBUG_get_list(char ***list, int value);
void RDEBUG_free_list(char **list);
void RDEBUG_init_debug_flags(const char *tokens);
int RDEBUG_ask_hash_debug(void);

/* ---- Stack-debug state ---- */

typedef struct STKDBG_state {
    bool shredding;        /* 1 on, 0 off */
    int32_t parameters[3]; /* 512, 0 and 20 at start */
} STKDBG_state;

extern STKDBG_state STKDBG__global_state;

void STKDBG_init_module(void);
void STKDBG_set_shredding_state(bool state);

#ifdef __cplusplus
}
#endif

#endif
