@ The matrix row's loop for planes whose values need no watching, written as
@ a function (matrix_neon.cpp calls it; the rules of this folder's README.md
@ hold: memory is what the arguments say, the count is checked by the
@ caller, r4-r11 and d8-d15 are saved). Why the guard is enough:
@ docs/kernel-exactness.md#matrix-row.
@
@ upflow_neon_matrix_row_trusted: matrix plane pixels x0 .. x1 - 1 of a row
@ (x1 - x0 at least 4), four neighbouring pixels per group, each lane doing
@ MatrixRowReference's operations in its order: the inside test and the cut,
@ the weights, the bilinear sums t00 + t01, + t10, + t11 (vmla rounds the
@ product before the sum), ayy, axx, axy, by, bx, ey, ex, the border scale,
@ then gyy, gxy, gxx, hy, hx. The last group is taken again ending at x1. The
@ guard watches dx, dy, ayy, axx, axy, ey and ex of every group, as the
@ C++ body does, but on the top halves of |v| - 1 (eight to a vector), so
@ its bounds are a little narrower: every magnitude zero or in
@ (2^-25, 2^25 - 2^17]. Returns non-zero when the
@ whole row passed; a row that fails has written values its caller must
@ make again.
@
@ uint32_t upflow_neon_matrix_row_trusted(const MatrixRowFrame* frame)
@   r0 frame (matrix_neon.cpp): at 0 lastX, lastY, row, the plane's address,
@   the row step in bytes and a pixel's 20; at 24 r0 fields, flow, scale,
@   out at pixel x0; at 40 x0, x1 and the step from a target's top right
@   corner's last float to its bottom left corner, in bytes. The groups'
@   vectors (q0-q5 on every group's vldm) are made from them on the stack.
@ In the loop: r1 x, r2 the last group's x (x1 - 4), r3 x1, r4-r7 the lanes'
@ corner pointers, r8 that step, r9 flow, r10 the r0 fields, r11 scale, r12
@ out, each stepping on by one group as it loads or stores.

    .syntax unified
    .arch armv7-a
    .fpu neon
    .thumb
    .text

@ One lane's five floats at p: four with a structure load, which steps p on
@ by four floats, and the fifth, after which p steps on as `step` says: one
@ float (next), to the bottom left corner (down) or not at all (last).
.macro lane p, f0, f1, f2, f3, f4, step
    vld4.32 {\f0, \f1, \f2, \f3}, [\p]!
  .ifc \step,next
    vld1.32 {\f4}, [\p]!
  .else
    .ifc \step,down
      vld1.32 {\f4}, [\p], r8
    .else
      vld1.32 {\f4}, [\p]
    .endif
  .endif
.endm
@ One corner of the four lanes' targets, one vector per field: into q0-q4
@ (set 0) or q5-q8, q12 (set 1).
.macro corner set, step
  .if \set == 0
    lane r4, d0[0], d2[0], d4[0], d6[0], d8[0], \step
    lane r5, d0[1], d2[1], d4[1], d6[1], d8[1], \step
    lane r6, d1[0], d3[0], d5[0], d7[0], d9[0], \step
    lane r7, d1[1], d3[1], d5[1], d7[1], d9[1], \step
  .else
    lane r4, d10[0], d12[0], d14[0], d16[0], d24[0], \step
    lane r5, d10[1], d12[1], d14[1], d16[1], d24[1], \step
    lane r6, d11[0], d13[0], d15[0], d17[0], d25[0], \step
    lane r7, d11[1], d13[1], d15[1], d17[1], d25[1], \step
  .endif
.endm
@ The field sums q0-q4 take a corner of set 1 weighted w.
.macro weigh w
    vmla.f32 q0, q5, \w
    vmla.f32 q1, q6, \w
    vmla.f32 q2, q7, \w
    vmla.f32 q3, q8, \w
    vmla.f32 q4, q12, \w
.endm
@ Two watched values a and b (q13 0x7FFFFFFF, q9 all ones): the top halves
@ of |v| - 1 (a zero wraps to 0xFFFF) go to d24 and d25, then q14 takes
@ their least as unsigned and q15 their largest as signed numbers, where
@ a zero's -1 is below every other.
.macro watch2 a, b
    vand q10, \a, q13
    vand q11, \b, q13
    vaddhn.i32 d24, q10, q9
    vaddhn.i32 d25, q11, q9
    vmin.u16 q14, q14, q12
    vmax.s16 q15, q15, q12
.endm

    .global upflow_neon_matrix_row_trusted
    .type upflow_neon_matrix_row_trusted, %function
    .thumb_func
upflow_neon_matrix_row_trusted:
    push {r4-r11, lr}
    vpush {d8-d15}
    @ The groups' vectors, made once on the stack: each of lastX, lastY,
    @ row and the plane's address in all four lanes, the lanes' columns,
    @ then the step and 20.
    sub sp, sp, #96
    vld1.32 {d0[], d1[]}, [r0]!
    vld1.32 {d2[], d3[]}, [r0]!
    vld1.32 {d4[], d5[]}, [r0]!
    vld1.32 {d6[], d7[]}, [r0]!
    vld1.32 {d10}, [r0]!
    adr r1, .Lmatrix_lanes
    vld1.32 {d8-d9}, [r1]
    vstmia sp, {d0-d11}
    ldr r10, [r0]
    ldr r9, [r0, #4]
    ldr r11, [r0, #8]
    ldr r12, [r0, #12]
    ldr r1, [r0, #16]
    ldr r3, [r0, #20]
    ldr r8, [r0, #24]
    sub r2, r3, #4
    vmov.i8 q14, #0xff
    vmov.i8 q15, #0xff
1:
    @ The targets: lastX, lastY, row, address, lanes, step in q0-q5; dx, dy
    @ in q6, q7.
    vldm sp, {d0-d11}
    vld2.32 {d12-d15}, [r9]
    vdup.32 q8, r1
    vadd.i32 q8, q8, q4
    vcvt.f32.s32 q8, q8
    vadd.f32 q8, q8, q6         @ px = x + dx
    vadd.f32 q9, q2, q7         @ py = y + dy
    @ 0 <= p < last as the order of the bits as unsigned numbers (false for
    @ NaN; x + dx and y + dy are never -0).
    vcgt.u32 q10, q0, q8
    vcgt.u32 q11, q1, q9
    vand q13, q10, q11          @ inside
    vand q8, q8, q13
    vand q9, q9, q13
    vcvt.s32.f32 q0, q8         @ ix
    vcvt.s32.f32 q1, q9         @ iy
    vcvt.f32.s32 q10, q0
    vsub.f32 q8, q8, q10        @ fx
    vcvt.f32.s32 q10, q1
    vsub.f32 q9, q9, q10        @ fy
    vmov.f32 q10, #1.0
    vsub.f32 q11, q10, q8       @ gx
    vsub.f32 q10, q10, q9       @ gy
    vmul.f32 q12, q11, q10      @ a00 = gx gy
    vmul.f32 q10, q8, q10       @ a01 = fx gy
    vmul.f32 q11, q11, q9       @ a10 = gx fy
    vmul.f32 q9, q8, q9         @ a11 = fx fy
    @ The first corners' addresses: plane + 20 ix + step iy (d10: the
    @ step, 20).
    vmul.i32 q8, q0, d10[1]
    vadd.i32 q8, q8, q3
    vmla.i32 q8, q1, d10[0]
    vmov r4, r5, d16
    vmov r6, r7, d17
    @ The corners in Bilinear's order, the field sums in q0-q4 (ry, rx, ryy,
    @ rxx, rxy).
    corner 0, next
    vmul.f32 q0, q0, q12
    vmul.f32 q1, q1, q12
    vmul.f32 q2, q2, q12
    vmul.f32 q3, q3, q12
    vmul.f32 q4, q4, q12
    corner 1, down
    weigh q10
    corner 1, next
    weigh q11
    corner 1, last
    weigh q9
    @ dx, dy again in q5, q6; the pixel's own fields in q7-q11.
    vld2.32 {d10-d13}, [r9]!
    lane r10, d14[0], d16[0], d18[0], d20[0], d22[0], next
    lane r10, d14[1], d16[1], d18[1], d20[1], d22[1], next
    lane r10, d15[0], d17[0], d19[0], d21[0], d23[0], next
    lane r10, d15[1], d17[1], d19[1], d21[1], d23[1], next
    vmov.f32 q12, #0.5
    vadd.f32 q2, q9, q2
    vmul.f32 q2, q2, q12
    vbif q2, q9, q13            @ ayy
    vadd.f32 q3, q10, q3
    vmul.f32 q3, q3, q12
    vbif q3, q10, q13           @ axx
    vmov.f32 q9, #0.25
    vadd.f32 q4, q11, q4
    vmul.f32 q4, q4, q9
    vmul.f32 q11, q11, q12
    vbif q4, q11, q13           @ axy
    vand q0, q0, q13            @ by
    vand q1, q1, q13            @ bx
    vsub.f32 q7, q7, q0
    vsub.f32 q8, q8, q1
    vmul.f32 q0, q2, q6
    vmla.f32 q0, q4, q5
    vmla.f32 q0, q7, q12        @ ey = ayy dy + axy dx + (ry - by) / 2
    vmul.f32 q1, q4, q6
    vmla.f32 q1, q3, q5
    vmla.f32 q1, q8, q12        @ ex = axy dy + axx dx + (rx - bx) / 2
    vmov.i8 q9, #0xff
    vmvn.i32 q13, #0x80000000
    watch2 q5, q6
    watch2 q2, q3
    watch2 q4, q0
    vand q10, q1, q13
    vaddhn.i32 d24, q10, q9
    vmin.u16 d28, d28, d24
    vmax.s16 d30, d30, d24
    @ The border scale (1 changes no bit), then the system.
    vld1.32 {d14-d15}, [r11]!
    vmul.f32 q0, q0, q7
    vmul.f32 q1, q1, q7
    vmul.f32 q2, q2, q7
    vmul.f32 q3, q3, q7
    vmul.f32 q4, q4, q7
    vmul.f32 q10, q4, q4        @ axy2
    vorr q8, q10, q10
    vmla.f32 q8, q2, q2         @ gyy = ayy2 + axy2
    vmla.f32 q10, q3, q3        @ gxx = axx2 + axy2
    vadd.f32 q9, q2, q3
    vmul.f32 q9, q9, q4         @ gxy = (ayy + axx) axy
    vmul.f32 q11, q2, q0
    vmla.f32 q11, q4, q1        @ hy = ayy ey + axy ex
    vmul.f32 q12, q4, q0
    vmla.f32 q12, q3, q1        @ hx = axy ey + axx ex
    vst4.32 {d16[0], d18[0], d20[0], d22[0]}, [r12]!
    vst1.32 {d24[0]}, [r12]!
    vst4.32 {d16[1], d18[1], d20[1], d22[1]}, [r12]!
    vst1.32 {d24[1]}, [r12]!
    vst4.32 {d17[0], d19[0], d21[0], d23[0]}, [r12]!
    vst1.32 {d25[0]}, [r12]!
    vst4.32 {d17[1], d19[1], d21[1], d23[1]}, [r12]!
    vst1.32 {d25[1]}, [r12]!
    add r1, r1, #4
    cmp r1, r2
    ble 1b
    cmp r1, r3
    bge 2f
    @ The last group ends at x1: every pointer steps back by d = x - (x1 - 4)
    @ pixels.
    sub lr, r1, r2
    sub r9, r9, lr, lsl #3
    sub r11, r11, lr, lsl #2
    add lr, lr, lr, lsl #2
    sub r10, r10, lr, lsl #2
    sub r12, r12, lr, lsl #2
    mov r1, r2
    b 1b
2:
    @ Passed: every top half of |v| - 1 at least 0x3300 (|v| above 2^-25)
    @ and, but for zeros, below 0x4BFF (|v| at most 0x4BFF0000, below 2^25).
    vmov.i16 q0, #0x3300
    vmvn.i16 q1, #0xB400        @ 0x4BFF
    vcge.u16 q0, q14, q0
    vcgt.s16 q1, q1, q15
    vand q0, q0, q1
    vpmin.u16 d0, d0, d1
    vpmin.u16 d0, d0, d0
    vpmin.u16 d0, d0, d0
    vmov.u16 r0, d0[0]
    add sp, sp, #96
    vpop {d8-d15}
    pop {r4-r11, pc}
    .align 3
.Lmatrix_lanes:
    .word 0, 1, 2, 3
    .size upflow_neon_matrix_row_trusted, . - upflow_neon_matrix_row_trusted

    .section .note.GNU-stack, "", %progbits
