// Level-0 expansions kept in frame coordinates, so that the boxes of a frame
// and of the next one expand every pixel they share only once.
//
// At level 0 the smoothing is the fixed three-tap kernel and the fit window is
// 11 x 11, so the expansion of a pixel at least kReuseMargin pixels inside its
// region reads only pixels of the region that no border rule touches: it is
// the same, bit for bit, whatever region it was made in. Such interior values
// are kept per image and copied into the next region that holds the pixel in
// its interior. The current image of one frame is the previous image of the
// next (the driver copies that very frame into the previous-frame plane), so
// the driver's frame count tells which record serves which image: a record
// whose frame is not the one asked for is emptied and taken afresh.
//
// The kept values live in tiles of kReuseTileWidth x kReuseTileHeight pixels
// taken from one static pool as the boxes need them and given back when their
// image is emptied. Tiles are handed out most recently returned first, so the
// pool's pages that are ever touched are as many as the two images held at
// once at their busiest: the resident memory follows the boxes' area, not the
// frame's, and no page is given back to the system or taken from it per frame.
// Regions are expanded into the caller's own plane; a row of a tile is one
// contiguous run of kReuseTileWidth pixels, so a box's row copies a few runs.
#pragma once

#include <cstdint>

#include "common/image.h"

namespace upflow {

// Blur radius (1) plus the fit window's radius (5).
inline constexpr int32_t kReuseMargin = 6;

// Tile rows of 32 pixels (640 bytes) keep the copies of a box's row few (a
// copy costs about as much in its set-up as in its bytes); 8 rows keep a
// tile, 5,120 bytes, small enough that the tiles a box touches stay close to
// its area. On the handheld frames 16 x 16 tiles hold 7 % less and copy 25 %
// more often; 64 x 4 hold 25 % more.
inline constexpr int32_t kReuseTileWidth = 32;  // a tile row's mask is one uint32_t
inline constexpr int32_t kReuseTileHeight = 8;
inline constexpr int32_t kReuseTileColumns = (kFrameWidth + kReuseTileWidth - 1) / kReuseTileWidth;
inline constexpr int32_t kReuseTileRows = (kFrameHeight + kReuseTileHeight - 1) / kReuseTileHeight;
inline constexpr int32_t kReuseTilesPerImage = kReuseTileColumns * kReuseTileRows;
// Two images can hold every tile of the frame each: the pool never runs out.
inline constexpr int32_t kReusePoolTiles = 2 * kReuseTilesPerImage;

// One image's kept level-0 expansions. Per frame tile: the pool tile that
// holds its values (-1 for none) and, per tile row, the mask of the pixels
// held (bit c for column c of the tile). `held` lists the frame tiles that
// have a pool tile, in the order they were taken, which is what emptying
// gives back.
struct FrameExpansions {
    int16_t tile[kReuseTilesPerImage];
    uint32_t known[kReuseTilesPerImage][kReuseTileHeight];
    int16_t held[kReuseTilesPerImage];
    int32_t heldCount = 0;
    uint64_t frame = 0;  // the frame whose image this is; 0 for none
};

struct ExpansionReuse {
    FrameExpansions images[2];
    uint64_t frame = 0;  // the frame being processed, from 1
    // The pool tiles given back, the last one on top, and how many pool
    // tiles were ever taken (the next fresh one).
    int16_t freeTiles[kReusePoolTiles];
    int32_t freeCount = 0;
    int32_t taken = 0;
};

// Empties both images and gives every pool tile back. The pool is static and
// serves one reuse record at a time. Returns 1.
int InitExpansionReuse(ExpansionReuse& reuse);

// Counts one more frame: what the current image's record held now belongs to
// the previous image.
void BeginReuseFrame(ExpansionReuse& reuse);

// The record of the current frame's current image (previousImage false) or of
// its previous image (true), emptied first when it held another frame.
FrameExpansions& ExpansionsOf(ExpansionReuse& reuse, bool previousImage);

// How many pool tiles were ever taken since InitExpansionReuse: the pool's
// resident share is this many tiles.
int32_t ReusePoolTilesTaken(const ExpansionReuse& reuse);

// The level-0 expansion of a region's smoothed image `source` (the region at
// frame column x, row y), as PolynomialExpansion gives it, into `expansion`
// (its data and step as given; width and height set). Interior pixels that
// `image` holds are copied from it; the rest are expanded, and when `image` is
// the current frame's current image the interior ones among them are kept in
// it. A region that does not fit the frame is
// expanded without the record. Returns the number of pixels expanded (the
// others were copied).
int32_t ExpandReusing(const ImageF32& source, ImageF32& expansion, ExpansionReuse& reuse, FrameExpansions& image,
                      int32_t x, int32_t y);

}  // namespace upflow
