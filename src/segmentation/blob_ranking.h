// Blob ranking: the stored blobs by bounding-box area, largest first, keeping
// those large enough for their row, trimmed to at most 120 x 127.
#pragma once

#include <cstdint>

#include "segmentation/blob_filter.h"

namespace upflow {

inline constexpr int32_t kRankScoreFloor = 64;
inline constexpr int32_t kRankWidthCap = 120;
// The tallest box that goes on: the ranking trims to it, and the lift above
// the box keeps to it.
inline constexpr int32_t kMaxBoxHeight = 127;

// Smallest width and height a blob with top row y must have to be ranked:
// 10 down to row 97, then growing by one every 8 or 9 rows (30 at row 271).
int32_t MinimumSide(int32_t y);

// Bounding-box area, or 0 when the box is narrower or lower than MinimumSide.
int64_t RankScore(const ObjectRect& blob);

// Orders blobs[0 .. filter.blobCount - 1] in place by repeated selection of the
// best score (the earliest of equal scores wins, swaps move whole records),
// stops at the first best score below 64, trims the ranked records to 120 wide
// (keeping the centre) and 127 high (keeping the top row) and returns their
// number. Reads filter.blobCount, clamped to 0 .. kBlobCapacity; never writes it.
int32_t RankBlobs(const BlobFilter& filter, ObjectRect* blobs);

}  // namespace upflow
