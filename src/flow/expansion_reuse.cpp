#include "flow/expansion_reuse.h"

#include <cstddef>
#include <cstring>

#include "kernels/kernel_dispatch.h"
#include "kernels/flow_kernels.h"
#include "flow/polynomial_expansion.h"

namespace upflow {
namespace {

constexpr int32_t kFrameExpansionStep = kFrameWidth * kExpansionFields;

// A run of held pixels shorter than this is expanded again with its
// neighbours (to the same bits) rather than skipped: splitting a row into two
// kernel calls costs the second call's set-up and the vertical moments of the
// columns around the split, about what three pixels' horizontal passes cost.
constexpr int32_t kShortestSkippedRun = 4;

alignas(64) float gFrameExpansionStorage[2][kFramePixels * kExpansionFields];
alignas(64) uint8_t gFrameExpansionKnown[2][kFramePixels];

void Empty(FrameExpansions& image) {
    for (int32_t y = image.knownTop; y < image.knownBottom; ++y) {
        std::memset(image.known + static_cast<ptrdiff_t>(y) * kFrameWidth + image.knownLeft, 0,
                    static_cast<size_t>(image.knownRight - image.knownLeft));
    }
    image.knownLeft = kFrameWidth;
    image.knownRight = 0;
    image.knownTop = kFrameHeight;
    image.knownBottom = 0;
}

// Frame row y, columns x0 .. x1 - 1, no longer held: a region's border band
// was written there.
void MarkUnknown(FrameExpansions& image, int32_t y, int32_t x0, int32_t x1) {
    if (y >= image.knownTop && y < image.knownBottom && x0 < image.knownRight && x1 > image.knownLeft) {
        std::memset(image.known + static_cast<ptrdiff_t>(y) * kFrameWidth + x0, 0, static_cast<size_t>(x1 - x0));
    }
}

// Marks frame row y, columns x0 .. x1 - 1, as held.
void MarkKnown(FrameExpansions& image, int32_t y, int32_t x0, int32_t x1) {
    std::memset(image.known + static_cast<ptrdiff_t>(y) * kFrameWidth + x0, 1, static_cast<size_t>(x1 - x0));
    if (x0 < image.knownLeft) image.knownLeft = x0;
    if (x1 > image.knownRight) image.knownRight = x1;
    if (y < image.knownTop) image.knownTop = y;
    if (y + 1 > image.knownBottom) image.knownBottom = y + 1;
}

// The end of the run of pixels from `from` (before `end`) whose known flag is
// `held`.
int32_t RunEnd(const uint8_t* known, int32_t from, int32_t end, bool held) {
    const void* next = std::memchr(known + from, held ? 0 : 1, static_cast<size_t>(end - from));
    return next == nullptr ? end : static_cast<int32_t>(static_cast<const uint8_t*>(next) - known);
}

}  // namespace

int InitExpansionReuse(ExpansionReuse& reuse) {
    reuse.frame = 0;
    for (int32_t i = 0; i < 2; ++i) {
        FrameExpansions& image = reuse.images[i];
        image.values = gFrameExpansionStorage[i];
        image.known = gFrameExpansionKnown[i];
        image.knownLeft = 0;
        image.knownRight = kFrameWidth;
        image.knownTop = 0;
        image.knownBottom = kFrameHeight;
        Empty(image);
        image.frame = 0;
    }
    return 1;
}

void BeginReuseFrame(ExpansionReuse& reuse) {
    ++reuse.frame;
}

FrameExpansions& ExpansionsOf(ExpansionReuse& reuse, bool previousImage) {
    // Frame f's current image is frame f - 1's previous one: the two images
    // take the planes by turns.
    const uint64_t frame = previousImage ? reuse.frame - 1 : reuse.frame;
    FrameExpansions& image = reuse.images[frame & 1];
    if (image.frame != frame) {
        Empty(image);
        image.frame = frame;
    }
    return image;
}

int32_t ExpandReusing(const ImageF32& source, ImageF32& expansion, FrameExpansions& frame, int32_t x,
                      int32_t y) {
    const int32_t width = source.width;
    const int32_t height = source.height;
    if (width > kExpansionMaxWidth || x < 0 || y < 0 || x + width > kFrameWidth ||
        y + height > kFrameHeight) {
        PolynomialExpansion(source, expansion);
        return width > kExpansionMaxWidth ? 0 : width * height;
    }
    expansion = ImageF32{width, height, kFrameExpansionStep,
                         frame.values + static_cast<ptrdiff_t>(y) * kFrameExpansionStep +
                             static_cast<ptrdiff_t>(kExpansionFields) * x};
    if (height < 1 || width < 1) {
        return 0;
    }

    const ExpansionConstants constants = BuildExpansionConstants();
    const ExpansionRowKernel expansionRow = ExpansionRowFor(ActiveKernels().flow, source);
    constexpr int32_t m = kReuseMargin;
    int32_t expanded = 0;
    const float* rows[2 * kExpansionRadius + 1];
    for (int32_t row = 0; row < height; ++row) {
        ExpansionSourceRows(source, row, rows);
        float* out = expansion.data + static_cast<ptrdiff_t>(row) * expansion.step;
        const int32_t frameRow = y + row;
        if (row < m || row >= height - m || width <= 2 * m) {
            expansionRow(rows, width, 0, width, constants, out);
            MarkUnknown(frame, frameRow, x, x + width);
            expanded += width;
            continue;
        }
        // Interior columns m .. width - m - 1 are held or made and kept; the
        // border bands either side are always made.
        const uint8_t* known = frame.known + static_cast<ptrdiff_t>(frameRow) * kFrameWidth + x;
        auto make = [&](int32_t from, int32_t to) {
            expansionRow(rows, width, from, to, constants, out);
            expanded += to - from;
            const int32_t keepFrom = from > m ? from : m;
            const int32_t keepTo = to < width - m ? to : width - m;
            if (keepFrom < keepTo) {
                MarkKnown(frame, frameRow, x + keepFrom, x + keepTo);
            }
        };
        int32_t pending = 0;  // the first column not yet made or skipped
        for (int32_t c = m; c < width - m;) {
            if (known[c] == 0) {
                c = RunEnd(known, c, width - m, false);
                continue;
            }
            const int32_t end = RunEnd(known, c, width - m, true);
            if (end - c >= kShortestSkippedRun) {
                if (pending < c) make(pending, c);
                pending = end;
            }
            c = end;
        }
        make(pending, width);
        MarkUnknown(frame, frameRow, x, x + m);
        MarkUnknown(frame, frameRow, x + width - m, x + width);
    }
    return expanded;
}

}  // namespace upflow
