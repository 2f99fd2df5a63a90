/*
 * Orders blob records with a selection sort that ends early, then trims the leaders in place. Each
 * round scores the remaining records afresh from their row and size. Records past the returned
 * count stay in the array, untrimmed.
 */
#include "segmentation/blob_ranking.h"

namespace upflow {

int32_t MinimumSide(int32_t y) {
    // 64-bit so that a record with any row stays defined.
    const int64_t scaled = 18 * static_cast<int64_t>(y);
    // Row 88 scales to 1584 and takes the constant; row 89 gives 1602 / 160 = 10, so the branches
    // meet without a jump.
    return scaled > 1599 ? static_cast<int32_t>(scaled / 160) : 10;
}

int64_t RankScore(const ObjectRect& blob) {
    const int32_t side = MinimumSide(blob.y);
    if (blob.width < side || blob.height < side) return 0;
    return static_cast<int64_t>(blob.width) * blob.height;
}

int32_t RankBlobs(const BlobFilter& filter, ObjectRect* blobs) {
    const int32_t count = filter.blobCount < kBlobCapacity ? filter.blobCount : kBlobCapacity;
    if (count <= 0) return 0;

    int32_t ranked = count;
    for (int32_t i = 0; i < count; ++i) {
        int64_t best = RankScore(blobs[i]);
        int32_t bestAt = i;
        for (int32_t j = i + 1; j < count; ++j) {
            const int64_t score = RankScore(blobs[j]);
            if (score > best) {
                best = score;
                bestAt = j;
            }
        }
        // A non-zero score is at least 10 x 10 = 100, so only a best of 0 ends the ranking.
        if (best < kRankScoreFloor) {
            ranked = i;
            break;
        }
        if (bestAt != i) {
            const ObjectRect held = blobs[i];
            blobs[i] = blobs[bestAt];
            blobs[bestAt] = held;
        }
    }

    // Scores above used the untrimmed sizes.
    for (int32_t k = 0; k < ranked; ++k) {
        ObjectRect& blob = blobs[k];
        if (blob.width > kRankWidthCap) {
            // A box 200 wide at x 50 moves to x 90.
            blob.x = static_cast<int32_t>(static_cast<int64_t>(blob.x) +
                                          ((blob.width - kRankWidthCap) >> 1));
            blob.width = kRankWidthCap;
        }
        if (blob.height > kMaxBoxHeight) blob.height = kMaxBoxHeight;
    }
    return ranked;
}

}  // namespace upflow
