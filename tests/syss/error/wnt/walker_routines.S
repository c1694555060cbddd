# Routines of the walk test program itself, with frame pointers and known
# return points; a ".sym" file written by the tests describes them.

    .intel_syntax noprefix
    .text
    .p2align 4, 0xcc

# uint32_t tx_outer(uint32_t (*fn)(void))  -- returns what fn returns
    .globl _tx_outer
_tx_outer:
    push ebp
    mov ebp, esp
    push dword ptr [ebp+8]
    call _tx_inner
    .globl _tx_outer_ret
_tx_outer_ret:
    add esp, 4
    pop ebp
    ret
    .globl _tx_outer_end
_tx_outer_end:
    .p2align 4, 0xcc

# uint32_t tx_inner(uint32_t (*fn)(void))
    .globl _tx_inner
_tx_inner:
    push ebp
    mov ebp, esp
    call dword ptr [ebp+8]
    .globl _tx_inner_ret
_tx_inner_ret:
    pop ebp
    ret
    .globl _tx_inner_end
_tx_inner_end:
    .p2align 4, 0xcc

# void tx_recurse(int n, void (*fn)(void))  -- n frames of its own, then fn
    .globl _tx_recurse
_tx_recurse:
    push ebp
    mov ebp, esp
    mov eax, [ebp+8]
    test eax, eax
    jz 1f
    dec eax
    push dword ptr [ebp+12]
    push eax
    call _tx_recurse
    .globl _tx_recurse_ret
_tx_recurse_ret:
    add esp, 8
    pop ebp
    ret
1:
    call dword ptr [ebp+12]
    .globl _tx_recurse_leaf_ret
_tx_recurse_leaf_ret:
    pop ebp
    ret
    .globl _tx_recurse_end
_tx_recurse_end:
    .p2align 4, 0xcc
