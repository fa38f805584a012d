/* SPDX-License-Identifier: MIT */
@ Unsigned division for the device build, in place of the compiler
@ runtime's (libgcc). ARMv7-A has no divide instruction, so the compiler
@ calls these for every `/` and `%`; the program divides only outside its
@ loops (coder properties, listed sizes of 4 GiB or more, file times),
@ where a bit at a time, from the first that can give a quotient bit, is
@ fast enough; libgcc's unrolled helpers take some 900 bytes.
@ tests/armhf/divide_check.cpp holds these to libgcc's results.
@
@ __aeabi_uldivmod: numerator r1:r0, denominator r3:r2;
@                   quotient r1:r0, remainder r3:r2.
@ __aeabi_uidivmod: numerator r0, denominator r1; quotient r0, remainder r1.
@ __aeabi_uidiv:    the same, for the quotient alone.
@ A zero denominator returns, with the numerator as the remainder and a
@ quotient of ones; the program never divides by zero.

    .syntax unified
    .thumb
    .text

    .align 1
    .global __aeabi_uidiv
    .global __aeabi_uidivmod
    .type __aeabi_uidiv, %function
    .type __aeabi_uidivmod, %function
    .thumb_func
__aeabi_uidiv:
    .thumb_func
__aeabi_uidivmod:
    push {r4, lr}
    mov r2, r1
    movs r1, #0
    movs r3, #0
    bl __aeabi_uldivmod
    mov r1, r2
    pop {r4, pc}
    .size __aeabi_uidivmod, .-__aeabi_uidivmod
    .size __aeabi_uidiv, .-__aeabi_uidiv

    .align 1
    .global __aeabi_uldivmod
    .type __aeabi_uldivmod, %function
    .thumb_func
__aeabi_uldivmod:
    push {r4, r5, r6, lr}
    @ Restoring division of the numerator r1:r0 (r6 bits of it) into the
    @ remainder r5:r4; quotient bits enter r0 from below as the numerator
    @ leaves at the top.
    movs r6, #64
    cbnz r1, 1f
    mov r1, r0              @ a 32-bit numerator: 32 steps
    movs r0, #0
    movs r6, #32
1:  clz r4, r1              @ skip the leading zero bits of the numerator
    rsb r5, r4, #32
    lsls r1, r1, r4
    lsr r5, r0, r5          @ a shift by 32 gives 0
    orrs r1, r1, r5
    lsls r0, r0, r4
    subs r6, r6, r4
    movs r4, #0
    movs r5, #0
    @ No step can subtract while the remainder has fewer bits than the
    @ denominator: for a denominator below 2^32 the first (its bits - 1)
    @ steps, at most all of them, are one shift into the remainder.
    cbnz r3, 4f
    clz ip, r2
    rsbs ip, ip, #31
    it mi
    movmi ip, #0            @ a zero denominator
    cmp ip, r6
    it hi
    movhi ip, r6
    rsb r5, ip, #32
    lsr r4, r1, r5          @ a shift by 32 gives 0
    lsls r1, r1, ip
    lsr r5, r0, r5
    orrs r1, r1, r5
    lsls r0, r0, ip
    movs r5, #0
    subs r6, r6, ip
    b 4f
    @ Before a step the remainder is at most the numerator bits taken so
    @ far, 63 of them at most, so the shift never carries out of it.
2:  adds r0, r0, r0         @ next numerator bit into the remainder
    adcs r1, r1, r1
    adcs r4, r4, r4
    adcs r5, r5, r5
    cmp r4, r2              @ remainder - denominator, for the borrow
    sbcs ip, r5, r3
    bcc 4f
    subs r4, r4, r2
    sbcs r5, r5, r3
    adds r0, r0, #1         @ the quotient bit; bit 0 was clear
4:  subs r6, r6, #1
    bpl 2b
    mov r2, r4
    mov r3, r5
    pop {r4, r5, r6, pc}
    .size __aeabi_uldivmod, .-__aeabi_uldivmod

    .section .note.GNU-stack,"",%progbits
