// Walk over the 32-bit x86 stack and the trace-back built on it.
//
// The walk follows the chain of saved frame pointers; where a module has
// frame-pointer-omission records it unwinds through them, searching the
// stack for the return-address slot; and a routine with a structured
// exception handler whose filter is running leads, once per walk, into the
// context of the exception, so that the walk goes on at the instruction
// that raised it. Every read of the stack, of code or of a context is a
// safe read.
#include "trace.h"

#include <stdio.h>
#include <string.h>

// Both ERROR_trace_back and ERROR_get_stack zero a cursor, capture their own frame into it and
// call TRACE__step_frame until a step fails, the address becomes 0 or the limit is reached. The
// cursor carries the state between steps: pc, frame, stack, the frame pointer saved for the caller
// and the FPO record of the routine just left. A step leaves the frame so that the return address
// lies at frame + 4, whichever unwinder ran. Module FPO data is loaded before the step, which
// looks up that same address.
static FILE *default_trace_stream = nullptr;

enum { TRACE_MAX_FRAMES = 1000, TRACE_SEARCH_WORDS = 64, TRACE_HOP_BUDGET = 64 };

// A null or unreadable source clears the destination, so callers that ignore the result go on with
// 0, which ends a walk when it stands for a return address.
int TRACE__safe_read(const void *source, void *destination, unsigned n) {
    if (source && !IsBadReadPtr(source, n)) {
        memcpy(destination, source, n);
        return 1;
    }
    memset(destination, 0, n);
    return 0;
}

static int read_word(uint32_t address, uint32_t *value) {
    return TRACE__safe_read((const void *)address, value, 4);
}

// The address by which a frame's pc is looked up: a return address at the
// call before it, an instruction address from an exception context as it is.
static uint32_t lookup_address(uint32_t pc, uint32_t exact) {
    // A call may be the last instruction of a routine, so its return address can already belong to
    // the next one; pc - 1 still lies inside the call.
    return exact ? pc : pc - 1;
}

// Must stay out of line: own[0] is the caller's frame pointer, own[1] the return address into the
// caller, and own + 8 bytes the caller's stack pointer after the return. The cursor thus describes
// the calling routine, not this one.
__attribute__((noinline)) void TRACE__capture_frame(TRACE_frame_cursor *c) {
    const uint32_t *own = (const uint32_t *)__builtin_frame_address(0);
    c->pc = own[1];
    c->frame = own[0];
    c->stack = (uint32_t)own + 8;
    c->return_address = 0;
}

// Scans 64 words upward from slot for a return address whose call reaches target, and returns the
// address of the stack word, not its content. A direct call to target wins, even through jump
// stubs; otherwise the first direct call seen is the fallback. The result is 0 if nothing fits or
// the 256 bytes cannot be read as a whole.
uint32_t TRACE__find_return_address(uint32_t slot, uint32_t target) {
    uint32_t words[TRACE_SEARCH_WORDS];
    if (!TRACE__safe_read((const void *)slot, words, sizeof words))
        return 0;
    uint32_t candidate = 0;
    int budget = TRACE_HOP_BUDGET;
    for (int i = 0; i < TRACE_SEARCH_WORDS; i++) {
        uint32_t v = words[i];
        uint32_t here = slot + 4 * (uint32_t)i;
        uint8_t before[7]; // the bytes v-7 .. v-1
        if (v < 0x10000 || !GetModuleForPC(v) ||
            !TRACE__safe_read((const void *)(v - 7), before, 7))
            continue;
        // A five-byte call or jump ends at v, so its opcode is at v - 5 and its destination is v
        // plus the displacement. For v = 0x401005 and displacement 0xFB the destination is
        // 0x401100.
        if (before[2] == 0xE8 || before[2] == 0xE9) {
            uint32_t dest = v + TRACE__u32(before + 3);
            // Unsigned subtraction after the lower-bound test accepts target up to target + 6.
            if (dest >= target && dest - target < 7)
                return here;
            // Follows relative jumps (E9) and jumps through a memory cell (FF 25), as import
            // thunks use. The budget is shared by the whole scan, so a cycle of jumps cannot hang
            // it.
            while (budget > 0) {
                uint8_t code[6];
                if (!TRACE__safe_read((const void *)dest, code, 6))
                    break;
                if (code[0] == 0xE9) {
                    dest = dest + TRACE__u32(code + 1) + 5;
                } else if (code[0] == 0xFF && code[1] == 0x25) {
                    if (!read_word(TRACE__u32(code + 2), &dest))
                        break;
                } else {
                    break;
                }
                if (dest == target)
                    return here;
                budget--;
            }
            if (!candidate)
                candidate = here;
        } else if (!candidate) {
            // Looks for an indirect call, FF with a register field of 2 or 3: FF D0 gives (0xD0 >>
            // 4) & 3 = 1, while the jump FF 25 gives 2. Its target is unknown, so it is accepted
            // only while no direct call has been found.
            for (int k = 5; k >= 0; k--)
                if (before[k] == 0xFF && ((before[k + 1] >> 4) & 3) == 1)
                    return here;
        }
    }
    return candidate;
}

// Finds the return-address slot of a routine without a standard frame. If no slot is found it
// returns 0 and leaves the frame as it was. first tells that pc is the point of execution itself,
// so the prolog may be only partly done.
int TRACE__unwind_fpo_frame(TRACE_frame_cursor *c, const TRACE_fpo_record *f, int first) {
    uint32_t base = TRACE__module_base_for_pc(lookup_address(c->pc, c->pc_exact));
    if (!base)
        return 0;
    uint32_t start = base + f->start;
    uint32_t locals = 4 * f->locals, regs = 4 * TRACE_FPO_REGS(f);
    uint32_t prolog_end = start + TRACE_FPO_PROLOG(f);
    bool uses_bp = TRACE_FPO_USES_BP(f);
    uint32_t old_frame = c->frame;
    uint32_t position;
    if (!first) {
        // Skips the callee's frame word and return address, then this routine's locals and saved
        // registers, then the callee's parameters. With frame 0x1000, 3 locals, 2 registers and 2
        // callee parameters the search starts at 0x1000 + 8 + 12 + 8 + 8 = 0x1024.
        position = c->frame + 8 + locals + regs;
        if (c->fpo)
            position += 4 * (uint32_t)c->fpo->params;
        else if (!uses_bp && c->saved_frame == 0)
            read_word(c->frame, &c->saved_frame);
    } else {
        if (!uses_bp)
            c->saved_frame = c->frame;
        // At the first instruction nothing has been pushed yet; inside the prolog only the locals
        // are counted, after it the registers too.
        position = c->stack;
        if (c->pc != start)
            position += c->pc < prolog_end ? locals : locals + regs;
    }
    uint32_t slot = TRACE__find_return_address(position, start);
    if (!slot)
        return 0;
    // A routine that uses BP for its own purposes has saved the caller's value in the lowest word
    // of its locals and registers; within the prolog the register is taken to hold it still.
    if (uses_bp) {
        if (first && c->pc < prolog_end)
            c->saved_frame = old_frame;
        else
            read_word(slot - (locals + regs), &c->saved_frame);
    }
    // Places the frame one word below the slot, as if a frame pointer had been pushed there.
    c->frame = slot - 4;
    return 1;
}

// Starts from the captured or exception context. It reports success even when the FPO unwind
// fails; the return address is then read from the unchanged frame.
int TRACE__first_frame(TRACE_frame_cursor *c) {
    c->started = 1;
    c->saved_frame = 0;
    c->fpo = TRACE__find_fpo(lookup_address(c->pc, c->pc_exact));
    if (c->fpo)
        TRACE__unwind_fpo_frame(c, c->fpo, 1);
    else
        read_word(c->frame, &c->saved_frame);
    return 1;
}

// Handles a routine without an FPO record that called one with a record, so c->fpo must not be
// null. The stack search gives a provisional frame, but a frame pointer carried through the FPO
// frames takes precedence.
int TRACE__step_without_fpo(TRACE_frame_cursor *c) {
    c->frame += 4 * (uint32_t)c->fpo->params + 8;
    uint32_t slot = TRACE__find_return_address(c->frame, c->pc - 7);
    if (slot)
        c->frame = slot - 4;
    if (c->saved_frame)
        c->frame = c->saved_frame;
    return read_word(c->frame, &c->saved_frame);
}

// Reads the exception pointers at frame pointer - 20, takes the context record from their second
// word and loads the frame pointer, pc and stack pointer from offsets 180, 184 and 196 of the x86
// CONTEXT.
int TRACE__step_register_frame(TRACE_frame_cursor *c) {
    uint32_t v = c->saved_frame;
    if (!v && !read_word(c->frame, &v))
        return 0;
    if (!read_word(v - 20, &v) || !read_word(v + 4, &v))
        return 0;
    uint8_t context[204];
    if (!TRACE__safe_read((const void *)v, context, sizeof context))
        return 0;
    c->frame = TRACE__u32(context + 180);
    c->pc = TRACE__u32(context + 184);
    c->stack = TRACE__u32(context + 196);
    // The next frame is the instruction that raised the exception: it gets a
    // line of its own and the first step is taken from it, as from the
    // start of a walk.
    c->started = 0;
    c->saved_frame = 0;
    c->fpo = nullptr;
    // This pc is an instruction address, so it must not be lowered by 1; return_exact makes
    // TRACE__step_frame report it unchanged.
    c->pc_exact = 1;
    c->return_exact = 1;
    c->context_taken = 1;
    return 1;
}

// Moves to the caller and picks an unwinder from two records: f for the routine now entered and
// c->fpo for the one just left. It stops when the address lies in no module.
int TRACE__step_with_fpo(TRACE_frame_cursor *c) {
    c->pc = c->return_address;
    c->pc_exact = 0;
    uint32_t key = lookup_address(c->pc, 0);
    if (!GetModuleForPC(key))
        return 0;
    const TRACE_fpo_record *f = TRACE__find_fpo(key);
    // A routine whose exception filter is running: the walk goes on in the
    // exception's context, but only once, so that the routine met again
    // further out is unwound as an ordinary FPO frame.
    if (f && TRACE_FPO_HAS_SEH(f) && !c->context_taken)
        return TRACE__step_register_frame(c);
    int result;
    if (f) {
        result = TRACE__unwind_fpo_frame(c, f, 0);
    } else if (c->fpo) {
        result = TRACE__step_without_fpo(c);
    } else {
        uint32_t old = c->frame;
        if (c->saved_frame) {
            c->frame = c->saved_frame;
            result = 1;
        } else {
            result = read_word(c->frame, &c->frame);
        }
        c->saved_frame = 0;
        // Outer frames lie at higher addresses, so a chain that does not rise is broken or
        // circular and ends the walk.
        if (c->frame <= old)
            result = 0;
    }
    // Stored only now, because the unwinders above still need the callee's record for its
    // parameter count.
    c->fpo = f;
    return result;
}

// An exact return comes from an exception context and is pc itself; otherwise it is read above the
// frame, giving 0 when unreadable.
int TRACE__step_frame(TRACE_frame_cursor *c) {
    c->return_exact = 0;
    int result = c->started ? TRACE__step_with_fpo(c) : TRACE__first_frame(c);
    if (c->return_exact)
        c->return_address = c->pc;
    else
        read_word(c->frame + 4, &c->return_address);
    return result;
}

// A non-null s selects the string argument, otherwise n is formatted; text that does not fit is
// cut off.
static void append(char *text, size_t size, const char *format, const char *s, int n) {
    size_t used = strlen(text);
    if (used + 1 >= size)
        return;
    if (s)
        snprintf(text + used, size - used, format, s);
    else
        snprintf(text + used, size - used, format, n);
}

// Kept out of line so that frame 0 is this routine, which is stepped over but not printed. A
// frame's line is written only after the step from it has succeeded.
extern "C" __attribute__((noinline)) void ERROR_trace_back(FILE *stream) {
    if (!stream)
        stream = default_trace_stream;
    if (!stream)
        return;
    TRACE__init_module_list();
    TRACE_frame_cursor c;
    memset(&c, 0, sizeof c);
    TRACE__capture_frame(&c);
    uint32_t address = c.pc, exact = 0;
    for (int i = 0; i < TRACE_MAX_FRAMES && address; i++) {
        TRACE_module_record *r = GetModuleForPC(lookup_address(address, exact));
        if (r)
            TRACE__load_fpo_data(r);
        if (!TRACE__step_frame(&c))
            break;
        uint32_t next = c.return_address, next_exact = c.return_exact;
        if (i > 0) {
            char module[256], source[256], routine[256], text[512];
            int line, offset;
            if (r)
                TRACE__load_debug_info(r);
            TRACE__symbol_info(address, !exact, module, source, routine, &line, &offset);
            text[0] = '\0';
            if (source[0])
                append(text, sizeof text, "%s\\", source, 0);
            append(text, sizeof text, "%s", routine, 0);
            if (line != 0)
                append(text, sizeof text, " Line %d", nullptr, line);
            if (offset != 0)
                append(text, sizeof text, " +0x%x", nullptr, offset);
            fprintf(stream, "[%2d] %08x  %-50s (%s)\n", i, (unsigned)address, text, module);
        }
        address = next;
        exact = next_exact;
    }
    TRACE__release_debug_info();
}

extern "C" void ERROR_trace_set_output(FILE *stream) {
    default_trace_stream = stream;
}

// Returns 0 when a name was found and 1 otherwise. name must be a valid buffer and stays untouched
// if the address lies in no module.
extern "C" int ERROR_routine_name(uint32_t address, char *name) {
    TRACE__init_module_list();
    TRACE_module_record *r = GetModuleForPC(address);
    if (!r)
        return 1;
    TRACE__load_debug_info(r);
    char module[256], source[256];
    int line, offset;
    GetSymbolInfo(address, module, source, name, &line, &offset);
    TRACE__release_debug_info();
    return name[0] ? 0 : 1;
}

extern "C" int ERROR_special_routine_name(uint32_t address, char *name) {
    return ERROR_routine_name(address, name);
}

// The first argument is ignored. max includes this routine's own frame, which is not stored: with
// max 3 at most two addresses are written and *count is at most 2. With max 0 or less *count is
// -1.
extern "C" __attribute__((noinline)) bool ERROR_get_stack(int, int max, int *count,
                                                          uint32_t *addresses) {
    *count = 0;
    TRACE__init_module_list();
    TRACE_frame_cursor c;
    memset(&c, 0, sizeof c);
    TRACE__capture_frame(&c);
    int i = 0;
    uint32_t address = c.pc, exact = 0;
    while (i < max && address) {
        if (i > 0)
            addresses[i - 1] = address;
        TRACE_module_record *r = GetModuleForPC(lookup_address(address, exact));
        if (r)
            TRACE__load_fpo_data(r);
        if (!TRACE__step_frame(&c))
            break;
        address = c.return_address;
        exact = c.return_exact;
        i++;
    }
    *count = i - 1;
    TRACE__release_debug_info();
    return true;
}

// addresses[0] lies in this routine and addresses[1] in its caller, hence the limit of 3. The
// result is 0 if the walk ends earlier; inlining would shift the entries.
extern "C" __attribute__((noinline)) uint32_t ERROR_address_of_caller(void) {
    uint32_t addresses[2] = {0, 0};
    int count;
    ERROR_get_stack(0, 3, &count, addresses);
    return addresses[1];
}
