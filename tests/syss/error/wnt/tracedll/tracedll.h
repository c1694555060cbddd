/* Entry points of the trace-back test library. */
#ifndef TRACEDLL_H
#define TRACEDLL_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tw_label {
    const char *name;
    const void *address;
} tw_label;

typedef void (*tw_callback)(void);

/* The list has no count: it ends with a row whose name is null, and callers step through it until
   they meet that row. */
const tw_label *tw_labels(void);

void tw_plain_outer(tw_callback cb);
void tw_tail_call(tw_callback cb);
void tw_fpo_outer(tw_callback cb);
void tw_bp_outer(tw_callback cb);
/* The tests pass each fault routine together with its own _resume label. */
void tw_seh_run(tw_callback cb, void (*fault)(void), const void *resume);
void tw_first_fault(void);
void tw_fault(void);
void tw_fpo_fault(void);
void tw_bp_fault(void);

#define TW_DEBUG_SPACE_TEXT "tracedll debug directory space: three entries of 28 bytes each"

#ifdef __cplusplus
}
#endif

#endif
