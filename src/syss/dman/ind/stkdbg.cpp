// Stack-debug state: the shredding flag follows the checking level of the run.
#include "syss/rdebug.h"

#include "syss/mach.h"

extern "C" {
STKDBG_state STKDBG__global_state;
}

namespace {
bool initialised = false;
}

extern "C" void STKDBG_init_module(void) {
    if (initialised)
        return;
    initialised = true;
    STKDBG__global_state.shredding = MACH__checking_level > 0;
    STKDBG__global_state.parameters[0] = 512;
    STKDBG__global_state.parameters[1] = 0;
    STKDBG__global_state.parameters[2] = 20;
}

extern "C" void STKDBG_set_shredding_state(bool state) {
    STKDBG__global_state.shredding = state;
}
