@ The expansion row's loops written as functions (expansion_neon.cpp calls
@ them; the rules of this folder's README.md hold: memory is what the
@ arguments say, every count is at least one, the caller returns before,
@ and d8-d15 and r4-r11 are saved).
@
@ upflow_neon_expansion_parts: the single-precision parts of `groups` groups
@ of four columns, laid down column after column, 28 floats each, per lane
@ the sums, differences and products of ExpansionParts (expansion_kernels.h)
@ in its order.
@
@ void upflow_neon_expansion_parts(const float* up0, const float* up1,
@                                  const float* up2, float* parts,
@                                  int32_t groups, const float* weights)
@   r0-r2 up0..up2: the moment rows q0, q1, q2 at the group's first column
@   r3 parts: 28 floats per column
@   [sp] groups: at least 1
@   [sp + 4] weights: the six d registers of WeightPairs' g and xg:
@            (g1, g2), (g3, g4), (g5, g0), (xg1, xg2), (xg3, xg4), (xg5, 0)
@ The loads walk up (q[x + i]) and down (q[x - i]) one column at a time;
@ each part is made in one of q8-q11, and every four parts go to their four
@ columns with lane stores.
@
@ upflow_neon_expansion_column_pixels: the double accumulators on the VFP unit
@ (ExpansionColumnPixels): per pixel the coefficients from its 28 parts, in the
@ order of ExpansionCoefficientsOf (expansion_kernels.h), the one statement
@ of it: b1 = centre product, then + t g and b4 + t xxg per
@ offset; b3, b5 from their centre products, b2, b6 from zero, each adding
@ its offsets' terms in order; ry = b3 ig11, rx = b2 ig11, ryy = b1 ig03 +
@ b5 ig33, rxx = b1 ig03 + b4 ig33, rxy = b6 ig55. vmla.f64 rounds its
@ product before it adds, as the reference's separate steps do.
@
@ void upflow_neon_expansion_column_pixels(const float* parts, int32_t count,
@                                           const ExpansionDoubles* kd,
@                                           float* out)
@   r0 parts: 28 floats per pixel, one pixel after the other
@   r1 count: pixels, at least 1
@   r2 kd (expansion_template.h): g0..g5 at 0, xxg0..xxg5 at 48, then
@      ig11, ig03, ig33, ig55 at 96
@   r3 out: five floats per pixel

@
@ upflow_neon_expansion_moments: the vertical pass over `count` columns (at
@ least 4), four at a time, a last group that would run past the columns
@ taken again ending with them; per lane ExpansionColumnMoments' operations
@ in its order: s0 = c g0, then per offset i = 1 .. 5 the sum t = a + b and
@ difference d = b - a of rows 5 - i and 5 + i, s0 += t g, s1 += d xg,
@ s2 += t xxg (s1 and s2 from +0, vmla rounding the product before the sum).
@
@ void upflow_neon_expansion_moments(const float* const rows[11],
@                                    int32_t count, const float* weights,
@                                    float* q0, int32_t rowBytes)
@   r0 rows: the eleven rows at the first column (loaded into r0-r10)
@   r1 count: columns, at least 4 (in lr)
@   r2 weights: the nine d registers of WeightPairs (d0-d8)
@   r3 q0: the first moment row at the first column (r11); q1 and q2 follow
@   [sp] rowBytes: from q0 to q1 and from q1 to q2 (r12)

    .syntax unified
    .arch armv7-a
    .fpu neon
    .thumb
    .text

@ The next offset's P, Q, A1, B1, A2, B2: q0, q1, q2 at x + i and x - i.
.macro load_offset
    vld1.32 {d24-d25}, [r0], r8
    vld1.32 {d26-d27}, [r4], r9
    vld1.32 {d28-d29}, [r1], r8
    vld1.32 {d30-d31}, [r5], r9
    vld1.32 {d12-d13}, [r2], r8
    vld1.32 {d14-d15}, [r6], r9
.endm
@ The parts of an offset, into a register each, with the weight's lane.
.macro t_part q
    vadd.f32 \q, q12, q13
.endm
.macro d0_part q, w
    vsub.f32 \q, q12, q13
    vmul.f32 \q, \q, \w
.endm
.macro s1_part q, w
    vadd.f32 \q, q14, q15
    vmul.f32 \q, \q, \w
.endm
.macro d1_part q, w
    vsub.f32 \q, q14, q15
    vmul.f32 \q, \q, \w
.endm
.macro s2_part q, w
    vadd.f32 \q, q6, q7
    vmul.f32 \q, \q, \w
.endm
@ q8-q11 hold four parts: lane c to column c.
.macro store_four
    vst4.32 {d16[0], d18[0], d20[0], d22[0]}, [r3], r10
    vst4.32 {d16[1], d18[1], d20[1], d22[1]}, [r3], r10
    vst4.32 {d17[0], d19[0], d21[0], d23[0]}, [r3], r10
    vst4.32 {d17[1], d19[1], d21[1], d23[1]}, [r3], r11
.endm

    .global upflow_neon_expansion_parts
    .type upflow_neon_expansion_parts, %function
    .thumb_func
upflow_neon_expansion_parts:
    push {r4-r11}
    ldr r7, [sp, #32]           @ groups
    ldr r12, [sp, #36]          @ weights
    vpush {d8-d15}
    sub r4, r0, #4              @ down0..down2: one column before
    sub r5, r1, #4
    sub r6, r2, #4
    mov r8, #4
    mvn r9, #3                  @ -4
    mov r10, #112               @ a column's parts: 28 floats
    mov r11, #320               @ -320: back to the next part, 16 - 3 x 112
    rsb r11, r11, #0
    vldmia r12, {d0-d5}
1:
    @ The centre: q0, q1, q2 at x, times g0.
    vld1.32 {d16-d17}, [r0], r8
    vld1.32 {d18-d19}, [r1], r8
    vld1.32 {d20-d21}, [r2], r8
    vmul.f32 q8, q8, d2[1]
    vmul.f32 q9, q9, d2[1]
    vmul.f32 q10, q10, d2[1]
    @ Offsets 1 to 5: t, (P - Q) xg, (A1 + B1) g, (A1 - B1) xg, (A2 + B2) g.
    load_offset
    t_part q11
    store_four
    d0_part q8, d3[0]
    s1_part q9, d0[0]
    d1_part q10, d3[0]
    s2_part q11, d0[0]
    store_four
    load_offset
    t_part q8
    d0_part q9, d3[1]
    s1_part q10, d0[1]
    d1_part q11, d3[1]
    store_four
    s2_part q8, d0[1]
    load_offset
    t_part q9
    d0_part q10, d4[0]
    s1_part q11, d1[0]
    store_four
    d1_part q8, d4[0]
    s2_part q9, d1[0]
    load_offset
    t_part q10
    d0_part q11, d4[1]
    store_four
    s1_part q8, d1[1]
    d1_part q9, d4[1]
    s2_part q10, d1[1]
    load_offset
    t_part q11
    store_four
    d0_part q8, d5[0]
    s1_part q9, d2[0]
    d1_part q10, d5[0]
    s2_part q11, d2[0]
    store_four
    @ The walks to the next group's columns; its parts start four columns on.
    sub r0, r0, #8
    sub r1, r1, #8
    sub r2, r2, #8
    add r4, r4, #36
    add r5, r5, #36
    add r6, r6, #36
    add r3, r3, #336
    subs r7, r7, #1
    bne 1b

    vpop {d8-d15}
    pop {r4-r11}
    bx lr
    .size upflow_neon_expansion_parts, . - upflow_neon_expansion_parts

@ Offset k's terms: b2 += s(a), b3 += s(b), b6 += s(c), b5 += s(d).
.macro terms a, b, c, d
    vcvt.f64.f32 d20, s\a
    vcvt.f64.f32 d21, s\b
    vadd.f64 d16, d16, d20
    vadd.f64 d18, d18, d21
    vcvt.f64.f32 d20, s\c
    vcvt.f64.f32 d21, s\d
    vadd.f64 d17, d17, d20
    vadd.f64 d19, d19, d21
.endm

    .global upflow_neon_expansion_column_pixels
    .type upflow_neon_expansion_column_pixels, %function
    .thumb_func
upflow_neon_expansion_column_pixels:
    vpush {d8-d15}
    add r12, r2, #8
    vldmia r12, {d22-d26}       @ g1..g5
    add r12, r2, #56
    vldmia r12, {d27-d31}       @ xxg1..xxg5
    add r12, r2, #96            @ ig11, ig03, ig33, ig55
1:
    vldmia r0!, {s0-s27}
    vmov.i64 q7, #0             @ d15: b4 = 0 (d14 is set next)
    vcvt.f64.f32 d16, s3        @ t1 .. t5
    vcvt.f64.f32 d17, s8
    vcvt.f64.f32 d18, s13
    vcvt.f64.f32 d19, s18
    vcvt.f64.f32 d20, s23
    vcvt.f64.f32 d14, s0        @ b1 = the centre's product
    vmla.f64 d14, d16, d22      @ b1 += t g, b4 += t xxg
    vmla.f64 d15, d16, d27
    vmla.f64 d14, d17, d23
    vmla.f64 d15, d17, d28
    vmla.f64 d14, d18, d24
    vmla.f64 d15, d18, d29
    vmla.f64 d14, d19, d25
    vmla.f64 d15, d19, d30
    vmla.f64 d14, d20, d26
    vmla.f64 d15, d20, d31
    vmov.i64 q8, #0             @ b2 (d16) = b6 (d17) = 0
    vcvt.f64.f32 d18, s1        @ b3
    vcvt.f64.f32 d19, s2        @ b5
    terms 4, 5, 6, 7
    terms 9, 10, 11, 12
    terms 14, 15, 16, 17
    terms 19, 20, 21, 22
    terms 24, 25, 26, 27
    vldmia r12, {d0-d3}         @ ig11, ig03, ig33, ig55
    vmul.f64 d18, d18, d0       @ ry = b3 ig11
    vmul.f64 d16, d16, d0       @ rx = b2 ig11
    vmul.f64 d14, d14, d1       @ b1 ig03
    vmul.f64 d17, d17, d3       @ rxy = b6 ig55
    vmov.f64 d20, d14
    vmla.f64 d20, d19, d2       @ ryy = b1 ig03 + b5 ig33
    vmla.f64 d14, d15, d2       @ rxx = b1 ig03 + b4 ig33
    vcvt.f32.f64 s8, d18
    vcvt.f32.f64 s9, d16
    vcvt.f32.f64 s10, d20
    vcvt.f32.f64 s11, d14
    vcvt.f32.f64 s12, d17
    vstmia r3!, {s8-s12}
    subs r1, r1, #1
    bne 1b
    vpop {d8-d15}
    bx lr
    .size upflow_neon_expansion_column_pixels, . - upflow_neon_expansion_column_pixels

@ Offset i of the vertical pass: rows a and b, weights g, xg, xxg.
.macro moment_offset a, b, g, xg, xxg
    vld1.32 {d26-d27}, [\a]!
    vld1.32 {d28-d29}, [\b]!
    vadd.f32 q15, q13, q14
    vsub.f32 q14, q14, q13
    vmla.f32 q10, q15, \g
    vmla.f32 q11, q14, \xg
    vmla.f32 q12, q15, \xxg
.endm

    .global upflow_neon_expansion_moments
    .type upflow_neon_expansion_moments, %function
    .thumb_func
upflow_neon_expansion_moments:
    push {r4-r11, lr}
    ldr r12, [sp, #36]          @ rowBytes
    vpush {d8}
    vldmia r2, {d0-d8}
    mov lr, r1
    mov r11, r3
    ldm r0, {r0-r10}
1:
    vld1.32 {d18-d19}, [r5]!
    vmul.f32 q10, q9, d2[1]     @ s0 = c g0
    vmov.i32 q11, #0
    vmov.i32 q12, #0
    moment_offset r4, r6, d0[0], d3[0], d6[0]
    moment_offset r3, r7, d0[1], d3[1], d6[1]
    moment_offset r2, r8, d1[0], d4[0], d7[0]
    moment_offset r1, r9, d1[1], d4[1], d7[1]
    moment_offset r0, r10, d2[0], d5[0], d8[0]
    vst1.32 {d20-d21}, [r11], r12
    vst1.32 {d22-d23}, [r11], r12
    vst1.32 {d24-d25}, [r11]
    sub r11, r11, r12, lsl #1
    add r11, r11, #16
    subs lr, lr, #4
    beq 2f
    cmp lr, #4
    bge 1b
    @ Fewer than four columns left: every pointer steps back so that the
    @ last group ends with them.
    rsb lr, lr, #4
    lsl lr, lr, #2
    sub r0, r0, lr
    sub r1, r1, lr
    sub r2, r2, lr
    sub r3, r3, lr
    sub r4, r4, lr
    sub r5, r5, lr
    sub r6, r6, lr
    sub r7, r7, lr
    sub r8, r8, lr
    sub r9, r9, lr
    sub r10, r10, lr
    sub r11, r11, lr
    mov lr, #4
    b 1b
2:
    vpop {d8}
    pop {r4-r11, pc}
    .size upflow_neon_expansion_moments, . - upflow_neon_expansion_moments

    .section .note.GNU-stack, "", %progbits
