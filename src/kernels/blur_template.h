// The loops of the blur's row-kernel twins, written once for every
// instruction set. Internal to the twins: only x86/blur_avx2.cpp and
// neon/blur_neon.cpp include it, each with an `Ops` struct of its own in an
// anonymous namespace, so that the instantiations take that internal linkage
// and code built for one set's compiler options is never handed to another's.
//
// What they reorganise: eight neighbouring outputs at a time, one pixel per
// lane, each lane with the reference's sum for its pixel: its taps in kernel
// order, each product rounded before it is added. The row pass widens its row
// to floats with the borders laid out, as the reference does, so that both
// passes read tap j's inputs as a run of floats (line + j in the row, rows[j]
// in the column). The last eight outputs of a line are taken again, ending at
// its end, instead of a tail of single pixels (the outputs they repeat get the
// same bits again); a line of fewer than eight goes to the reference.
//
// The sum starts from 0. 0 + taps[0] * v is taps[0] * v itself unless the
// product is -0 (0 + -0 is +0), which a positive taps[0] never makes of an
// input that is never -0: bytes, or a row pass's sums (they start from +0,
// and no sum from +0 is -0 in round to nearest). So where the inputs are
// known to be such, a positive first tap starts the sum from the product;
// otherwise the product is added to a zeroed register (kFromZero).
//
// An Ops provides:
//   kNeedsBound                    whether the float unit needs the caller's
//                                  facts (BlurTapsBounded, flow_kernels.h) to
//                                  be exact: without them the row goes to the
//                                  reference and the column to UnknownColumn
//   Octet, Tap                     eight floats; a tap as the multiplies take it
//   TapOf(p)                       the tap at p
//   LoadOctet(p), StoreOctet(p, v) eight floats, unaligned
//   ZeroOctet()                    eight +0
//   Times(v, t)                    v * t per lane
//   PlusTimes(acc, v, t)           acc + v * t per lane, the product rounded
//                                  before the sum (never fused)
//   WidenRow(src, width, centre)   the width (>= 8) samples as floats from
//                                  centre on
//   ThreeTaps(in0, in1, in2, taps, width, out)
//                                  outputs 0 .. width - 1 (>= 8) of a
//                                  three-tap pass with taps[0] > 0 from
//                                  inputs never -0 (ThreeTapOctets does it
//                                  with the octet steps above)
//   UnknownColumn(rows, taps, count, width, out)
//                                  a column pass of inputs of which nothing
//                                  is known
#pragma once

#include <cstdint>

#include "kernels/flow_kernels.h"

namespace upflow::blur_twins {

// The inputs of tap j: the widened row from j on, or a column pass's row j.
struct LineInputs {
    const float* line;
    const float* At(int32_t j) const { return line + j; }
};
struct RowInputs {
    const float* const* rows;
    const float* At(int32_t j) const { return rows[j]; }
};

// Outputs 0 .. width - 1 (width >= 8) of a pass of count taps.
template <class Ops, bool kFromZero, class Inputs>
inline void AnyTaps(const Inputs& inputs, const float* taps, int32_t count, int32_t width, float* out) {
    auto octet = [&](int32_t x) {
        const typename Ops::Octet first = Ops::LoadOctet(inputs.At(0) + x);
        typename Ops::Octet sum;
        if constexpr (kFromZero) {
            sum = Ops::PlusTimes(Ops::ZeroOctet(), first, Ops::TapOf(taps));
        } else {
            sum = Ops::Times(first, Ops::TapOf(taps));
        }
        for (int32_t j = 1; j < count; ++j) {
            sum = Ops::PlusTimes(sum, Ops::LoadOctet(inputs.At(j) + x), Ops::TapOf(taps + j));
        }
        Ops::StoreOctet(out + x, sum);
    };
    const int32_t last = width - 8;
    for (int32_t x = 0; x < last; x += 8) octet(x);
    octet(last);
}

// The three-tap pass of the levels the boxes reach, from a positive first
// tap, with the taps held for the whole line.
template <class Ops>
inline void ThreeTapOctets(const float* in0, const float* in1, const float* in2, const float* taps, int32_t width,
                           float* out) {
    const typename Ops::Tap t0 = Ops::TapOf(taps);
    const typename Ops::Tap t1 = Ops::TapOf(taps + 1);
    const typename Ops::Tap t2 = Ops::TapOf(taps + 2);
    auto octet = [&](int32_t x) {
        typename Ops::Octet sum = Ops::Times(Ops::LoadOctet(in0 + x), t0);
        sum = Ops::PlusTimes(sum, Ops::LoadOctet(in1 + x), t1);
        sum = Ops::PlusTimes(sum, Ops::LoadOctet(in2 + x), t2);
        Ops::StoreOctet(out + x, sum);
    };
    const int32_t last = width - 8;
    for (int32_t x = 0; x < last; x += 8) octet(x);
    octet(last);
}

// A pass over inputs that are never -0.
template <class Ops, class Inputs>
inline void PassOfKnownInputs(const Inputs& inputs, const float* taps, int32_t count, int32_t width, float* out) {
    if (!(taps[0] > 0.0f)) {
        AnyTaps<Ops, true>(inputs, taps, count, width, out);
    } else if (count == 3) {
        Ops::ThreeTaps(inputs.At(0), inputs.At(1), inputs.At(2), taps, width, out);
    } else {
        AnyTaps<Ops, false>(inputs, taps, count, width, out);
    }
}

// The border positions of a radius above 1 by the border rule, from the
// widened samples at centre: the left mirrors (a position past a short line
// is held at the last sample), the right repeats the last sample.
inline void LayWideBorders(float* centre, int32_t width, int32_t radius) {
    const float lastSample = centre[width - 1];
    for (int32_t k = 1; k <= radius; ++k) {
        centre[-k] = centre[k < width ? k : width - 1];
        centre[width - 1 + k] = lastSample;
    }
}

inline void LayBorders(float* centre, int32_t width, int32_t radius) {
    if (radius == 1) {
        centre[-1] = centre[1];
        centre[width] = centre[width - 1];
    } else if (radius > 1) {
        LayWideBorders(centre, width, radius);
    }
}

template <class Ops>
void BlurRow(const uint8_t* src, int32_t width, const float* taps, int32_t radius, RangeFact tapsFact, float* out) {
    if (width < 8 || (Ops::kNeedsBound && !Holds(tapsFact))) {
        BlurRowReference(src, width, taps, radius, tapsFact, out);
        return;
    }
    alignas(32) float line[kFlowKernelMaxWidth + 2 * kBlurMaxRadius];
    float* centre = line + radius;
    Ops::WidenRow(src, width, centre);
    LayBorders(centre, width, radius);
    PassOfKnownInputs<Ops>(LineInputs{line}, taps, 2 * radius + 1, width, out);
}

template <class Ops>
void BlurColumn(const float* const* rows, const float* taps, int32_t tapCount, int32_t width, RangeFact rowPass,
                float* out) {
    if (Holds(rowPass) && width >= 8) {
        PassOfKnownInputs<Ops>(RowInputs{rows}, taps, tapCount, width, out);
    } else {
        Ops::UnknownColumn(rows, taps, tapCount, width, out);
    }
}

}  // namespace upflow::blur_twins
