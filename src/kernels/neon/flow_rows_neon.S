@ The flow rows' loops written as functions (flow_rows_neon.cpp calls them;
@ the rules of this folder's README.md hold: memory is what the arguments
@ say, every loop's count is checked, r4-r11 and d8-d15 are saved). Why
@ the guards are enough: docs/kernel-exactness.md#flow-rows.
@
@ upflow_neon_flow_rows_slide, upflow_neon_flow_rows_slide_trusted: the
@ column slide of a full block of four rows over floats 0 .. count - 1
@ (count a multiple of four): per float sum + (e - l) row after row, as
@ FlowRowsReference, the four rows' sums laid down transposed at t (one lane
@ per row) and the last row's left in col. The first watches every value
@ read (the sums on entry and the rows that enter and leave) against the
@ floor 2^-101 (0x0D000000, which vmov.i32 takes whole); the second, for
@ rows the caller vouches for, watches none. Non-zero when all passed.
@
@ uint32_t upflow_neon_flow_rows_slide(float* col, const float* const e[4],
@                                      const float* const l[4], float* t,
@                                      int32_t count)
@   r0 col, r3 t, r4-r7 e[0..3], r8-r11 l[0..3], r12 the floats left
@   ([sp]: count); eight floats a pass, four for a last odd group; the
@   rows' sums of floats 0 .. 3 come out in q8-q11 and of floats 4 .. 7 in
@   q12-q15, where the transposing stores take them without moves. q6 holds
@   the floor, q5 the mask.
@
@ upflow_neon_flow_rows_solve: the window sums and the solve of a block's
@ four lanes, per pixel the operations of SolvePixel in its order, until a
@ pixel whose tests fail; returns the pixels left (0: all done). The sums
@ (five vectors, one lane per row) stay in q8-q12, the floor 2^-43 of the
@ sums in q13, the tests' mask in q14, the scale and 0.001 in q7 (d14 lane
@ 0 and d15); the reciprocal is taken lane by lane in double on the VFP
@ unit from the s registers of q5.
@
@ int32_t upflow_neon_flow_rows_solve(float* sums, const float* in,
@                                     const float* out, float* const f[4],
@                                     int32_t left, const void* constants)
@   r0 sums: 20 floats, read and written back
@   r1 in, r2 out: the transposed column sums that enter and leave
@   r4-r7 f[0..3]: the flow rows at the first pixel
@   r8 left ([sp]): pixels, at least 1; r9 constants ([sp + 4]): the scale
@   twice, then 0.001 as a double

    .syntax unified
    .arch armv7-a
    .fpu neon
    .thumb
    .text

@ A watched value v: q5 &= |v| >= floor (when w is 1).
.macro watchv w, q
  .if \w
    vacge.f32 q4, \q, q6
    vand q5, q5, q4
  .endif
.endm
@ Row r of eight floats: its sums from those of the row before (or of the
@ sums on entry, in place).
.macro row8 w, e, l, low, high, lowBefore, highBefore
    vld1.32 {d0-d3}, [\e]!
    vld1.32 {d4-d7}, [\l]!
    watchv \w, q0
    watchv \w, q1
    watchv \w, q2
    watchv \w, q3
    vsub.f32 q0, q0, q2
    vsub.f32 q1, q1, q3
    vadd.f32 \low, \lowBefore, q0
    vadd.f32 \high, \highBefore, q1
.endm
.macro row4 w, e, l, low, lowBefore
    vld1.32 {d0-d1}, [\e]!
    vld1.32 {d2-d3}, [\l]!
    watchv \w, q0
    watchv \w, q1
    vsub.f32 q0, q0, q1
    vadd.f32 \low, \lowBefore, q0
.endm
.macro slide w
    push {r4-r11}
    ldr r12, [sp, #32]
    vpush {d8-d15}
    ldr r4, [r1]
    ldr r5, [r1, #4]
    ldr r6, [r1, #8]
    ldr r7, [r1, #12]
    ldr r8, [r2]
    ldr r9, [r2, #4]
    ldr r10, [r2, #8]
    ldr r11, [r2, #12]
    vmov.i32 q6, #0x0D000000
    vmov.i8 q5, #0xFF
    cmp r12, #8
    blt 2f
1:
    vld1.32 {d16-d17}, [r0]
    vldr d24, [r0, #16]
    vldr d25, [r0, #24]
    watchv \w, q8
    watchv \w, q12
    row8 \w, r4, r8, q8, q12, q8, q12
    row8 \w, r5, r9, q9, q13, q8, q12
    row8 \w, r6, r10, q10, q14, q9, q13
    row8 \w, r7, r11, q11, q15, q10, q14
    vst1.32 {d22-d23}, [r0]!
    vst1.32 {d30-d31}, [r0]!
    vst4.32 {d16, d18, d20, d22}, [r3]!
    vst4.32 {d17, d19, d21, d23}, [r3]!
    vst4.32 {d24, d26, d28, d30}, [r3]!
    vst4.32 {d25, d27, d29, d31}, [r3]!
    sub r12, r12, #8
    cmp r12, #8
    bge 1b
2:
    cmp r12, #0
    beq 3f
    vld1.32 {d16-d17}, [r0]
    watchv \w, q8
    row4 \w, r4, r8, q8, q8
    row4 \w, r5, r9, q9, q8
    row4 \w, r6, r10, q10, q9
    row4 \w, r7, r11, q11, q10
    vst1.32 {d22-d23}, [r0]!
    vst4.32 {d16, d18, d20, d22}, [r3]!
    vst4.32 {d17, d19, d21, d23}, [r3]!
3:
    vpmin.u32 d10, d10, d11
    vpmin.u32 d10, d10, d10
    vmov.32 r12, d10[0]
    mov r0, r12
    vpop {d8-d15}
    pop {r4-r11}
    bx lr
.endm

    .global upflow_neon_flow_rows_slide
    .type upflow_neon_flow_rows_slide, %function
    .thumb_func
upflow_neon_flow_rows_slide:
    slide 1
    .size upflow_neon_flow_rows_slide, . - upflow_neon_flow_rows_slide

    .global upflow_neon_flow_rows_slide_trusted
    .type upflow_neon_flow_rows_slide_trusted, %function
    .thumb_func
upflow_neon_flow_rows_slide_trusted:
    slide 0
    .size upflow_neon_flow_rows_slide_trusted, . - upflow_neon_flow_rows_slide_trusted

@ The guard's test of one value v: q14 &= |v| >= floor.
.macro watch q, floor
    vacge.f32 q0, \q, \floor
    vand q14, q14, q0
.endm
@ The second test's of one sum: q3 &= v == 0 or |v| >= q13.
.macro zero_or_at_least q
    vceq.f32 q0, \q, #0
    vacge.f32 q2, \q, q13
    vorr q0, q0, q2
    vand q3, q3, q0
.endm

    .global upflow_neon_flow_rows_solve
    .type upflow_neon_flow_rows_solve, %function
    .thumb_func
upflow_neon_flow_rows_solve:
    push {r4-r11}
    ldr r8, [sp, #32]
    ldr r9, [sp, #36]
    vpush {d8-d15}
    ldr r4, [r3]
    ldr r5, [r3, #4]
    ldr r6, [r3, #8]
    ldr r7, [r3, #12]
    vld1.32 {d16-d19}, [r0]!
    vld1.32 {d20-d23}, [r0]!
    vld1.32 {d24-d25}, [r0]
    sub r0, r0, #64
    vld1.32 {d14-d15}, [r9]
    vmov.i32 q13, #0x2A000000    @ 2^-43
1:
    @ The window sums: + (in - out), field by field.
    vld1.32 {d0-d3}, [r1]!
    vld1.32 {d4-d7}, [r2]!
    vsub.f32 q0, q0, q2
    vsub.f32 q1, q1, q3
    vadd.f32 q8, q8, q0
    vadd.f32 q9, q9, q1
    vld1.32 {d0-d3}, [r1]!
    vld1.32 {d4-d7}, [r2]!
    vsub.f32 q0, q0, q2
    vsub.f32 q1, q1, q3
    vadd.f32 q10, q10, q0
    vadd.f32 q11, q11, q1
    vld1.32 {d0-d1}, [r1]!
    vld1.32 {d2-d3}, [r2]!
    vsub.f32 q0, q0, q1
    vadd.f32 q12, q12, q0
    vacge.f32 q14, q8, q13
    watch q9, q13
    watch q10, q13
    watch q11, q13
    watch q12, q13
    @ syy, sxy, sxx, ty, tx in q0-q4; det, nx, ny in q5, q6, q15.
    vmul.f32 q0, q8, d14[0]
    vmul.f32 q1, q9, d14[0]
    vmul.f32 q2, q10, d14[0]
    vmul.f32 q3, q11, d14[0]
    vmul.f32 q4, q12, d14[0]
    vmul.f32 q5, q0, q2
    vmul.f32 q6, q1, q1
    vsub.f32 q5, q5, q6
    vmul.f32 q6, q0, q4
    vmul.f32 q15, q1, q3
    vsub.f32 q6, q6, q15
    vmul.f32 q15, q2, q3
    vmul.f32 q0, q1, q4
    vsub.f32 q15, q15, q0
    @ inv = float(1 / (double(det) + 0.001)) per lane, into q5.
    vcvt.f64.f32 d0, s20
    vcvt.f64.f32 d1, s21
    vcvt.f64.f32 d2, s22
    vcvt.f64.f32 d3, s23
    vmov.f64 d4, #1.0
    vadd.f64 d0, d0, d15
    vadd.f64 d1, d1, d15
    vadd.f64 d2, d2, d15
    vadd.f64 d3, d3, d15
    vdiv.f64 d0, d4, d0
    vdiv.f64 d1, d4, d1
    vdiv.f64 d2, d4, d2
    vdiv.f64 d3, d4, d3
    vcvt.f32.f64 s20, d0
    vcvt.f32.f64 s21, d1
    vcvt.f32.f64 s22, d2
    vcvt.f32.f64 s23, d3
    @ dx, dy in q6, q15; a quotient flushed to zero fails its floor.
    vmul.f32 q6, q6, q5
    vmul.f32 q15, q15, q5
    vmov.i32 q1, #0x00800000    @ 2^-126
    watch q6, q1
    watch q15, q1
    vand d28, d28, d29
    vmov r10, r11, d28
    ands r10, r10, r11
    beq 3f
    @ Pairs (dx, dy): rows 0, 1 in q6, rows 2, 3 in q15.
4:
    vzip.32 q6, q15
    vst1.32 {d12}, [r4]!
    vst1.32 {d13}, [r5]!
    vst1.32 {d30}, [r6]!
    vst1.32 {d31}, [r7]!
    subs r8, r8, #1
    bne 1b
    b 2f
    @ The second test, of a pixel that failed the first (see FlowOps):
    @ every sum zero or at least 2^-43, and hy and hx both zero or both
    @ quotients normal.
3:
    vceq.f32 q3, q8, #0
    vacge.f32 q2, q8, q13
    vorr q3, q3, q2
    zero_or_at_least q9
    zero_or_at_least q10
    zero_or_at_least q11
    zero_or_at_least q12
    vceq.f32 q0, q11, #0
    vceq.f32 q2, q12, #0
    vand q0, q0, q2
    vmov.i32 q1, #0x00800000    @ 2^-126
    vacge.f32 q2, q6, q1
    vacge.f32 q4, q15, q1
    vand q2, q2, q4
    vorr q0, q0, q2
    vand q0, q0, q3
    vand d0, d0, d1
    vmov r10, r11, d0
    ands r10, r10, r11
    bne 4b
2:
    vst1.32 {d16-d19}, [r0]!
    vst1.32 {d20-d23}, [r0]!
    vst1.32 {d24-d25}, [r0]
    mov r0, r8
    vpop {d8-d15}
    pop {r4-r11}
    bx lr
    .size upflow_neon_flow_rows_solve, . - upflow_neon_flow_rows_solve

    .section .note.GNU-stack, "", %progbits
