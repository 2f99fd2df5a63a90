// Blob extraction: the 4-connected regions of the motion mask as boxes with
// their pixel count and fill ratio, kept when they pass the BlobFilter limits.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "segmentation/blob_filter.h"

namespace upflow {

struct QueuePosition {
    int32_t x;
    int32_t y;
};

// The flood fill's work queue, `capacity` positions (at least 1). The
// pipeline's holds kFillQueueCapacity entries: two per run of set pixels that
// a frame-sized plane can hold, so the fill goes by whole runs and the queue
// can never be full. With a queue too small for that, the fill goes pixel by
// pixel, breadth first, with the queue as a ring; a pixel is cleared when it
// is queued, so none is queued twice. Should that queue ever be full, the
// neighbour stays set in the mask and the scan picks it up later as a blob of
// its own.
struct FillQueue {
    QueuePosition* entries = nullptr;
    uint32_t capacity = 0;
};
inline constexpr uint32_t kFillQueueCapacity = kFramePixels;

// Scans rows 0 .. rowLimit - 1 of `mask` in raster order and flood-fills every
// set (non-zero) pixel it meets, clearing the blob's pixels. Blobs that pass
// the filter are stored, in scan order, in blobs[0 .. n - 1] with both spare
// words 0; n goes into filter.blobCount. `blobs` holds kBlobCapacity records:
// once they are full the scan goes on filling (so the mask is still consumed)
// but stores nothing more, and blobCount stays at kBlobCapacity. A rowLimit
// above the mask height scans every row (the centre-row test still uses
// rowLimit). Returns 1.
int ExtractBlobs(ImageU8& mask, BlobFilter& filter, ObjectRect* blobs, const FillQueue& queue);

// 4-connected fill from the seed (x, y) through `queue`; the seed counts as a
// blob pixel whatever its value. Clears the blob in `mask` and writes x, y, width,
// height, pixelCount and fillRatio of `rect` (the spare words are left alone).
// A seed outside the plane fills nothing: `rect` gets the seed position, size
// 0, pixelCount 0 and fillRatio 0, and the mask is not touched. Returns 1.
int FillBlob(int32_t x, int32_t y, ImageU8& mask, ObjectRect& rect, const FillQueue& queue);

}  // namespace upflow
