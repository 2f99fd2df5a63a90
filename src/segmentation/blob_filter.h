// Blob acceptance limits and the blob records behind them.
#pragma once

#include <cstdint>

#include "common/image.h"

namespace upflow {

inline constexpr int32_t kBlobCapacity = 1024;

struct BlobFilter {
    int32_t minWidth = 2;
    int32_t minHeight = 2;
    int32_t maxWidth = 255;
    int32_t maxHeight = 255;
    int32_t rowLimit = kFrameHeight;  // rows scanned from the top; bound on a blob's centre row
    float minFill = 0.2f;             // fillRatio must be greater
    float maxFill = 1.1f;             // fillRatio must be smaller
    int32_t blobCount = 0;            // records stored by the last scan
};
static_assert(sizeof(BlobFilter) == 32);

}  // namespace upflow
