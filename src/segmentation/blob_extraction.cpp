#include "segmentation/blob_extraction.h"

#include <cstring>

#include "kernels/kernel_dispatch.h"

namespace upflow {
namespace {

inline uint8_t* PixelAt(ImageU8& mask, int32_t x, int32_t y) {
    return mask.data + static_cast<intptr_t>(y) * mask.step + x;
}

inline uint32_t LoadWord(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Whether all four bytes of w are set: no byte is zero (a byte that is zero
// borrows into its top bit and only it, below the first zero byte).
inline bool AllBytesSet(uint32_t w) { return ((w - 0x01010101u) & ~w & 0x80808080u) == 0; }

inline void StoreWord(uint8_t* p, uint32_t w) { std::memcpy(p, &w, sizeof w); }

// A queue with room for two entries per run of set pixels that a plane can
// hold (runs are at least a pixel apart) never fills up during a fill by runs.
bool QueueHoldsEveryRun(const FillQueue& queue, const ImageU8& mask) {
    const uint64_t runsPerRow = (static_cast<uint64_t>(mask.width) + 1) / 2;
    return queue.capacity >= 2 * runsPerRow * static_cast<uint64_t>(mask.height);
}

// The blob's pixels, its box and its count do not depend on the order in
// which a fill meets them, as long as the queue never runs out; with a queue
// that cannot run out, the fill goes by runs, which costs a few instructions
// a pixel instead of a queue entry each. A run [first, last] of row y is
// cleared and counted when it is queued (two entries: first and last column,
// with the row). Taken from the queue, it has the rows above and below it
// looked at over its columns: each set pixel there belongs to the blob, and
// the whole run it lies in is taken the same way. The seed counts whatever
// its value, as in the fill by pixels. A run's ends are found, and the run
// cleared, four bytes at a time while whole words are set, and the rows above
// and below skip clear words; a call of the mask kernels' search would cost
// more than the short stretches it is given.
//
// The plane's fields and the box are locals here, not references: the byte
// stores that clear the mask may alias anything, so a compiler would have to
// read every field again and write the box back after each of them.
void FillByRuns(int32_t x, int32_t y, ImageU8& mask, QueuePosition* entries, int32_t& leftOut,
                int32_t& rightOut, int32_t& topOut, int32_t& bottomOut, uint32_t& takenOut) {
    const int32_t width = mask.width;
    const int32_t height = mask.height;
    const intptr_t step = mask.step;
    uint8_t* const data = mask.data;
    int32_t left = leftOut;
    int32_t right = rightOut;
    int32_t top = topOut;
    int32_t bottom = bottomOut;
    uint32_t taken = takenOut;
    uint32_t queued = 0;
    const auto takeRun = [&](int32_t first, int32_t row) {
        uint8_t* line = data + row * step;
        // Cleared as they are found: a run is read once.
        line[first] = 0;
        int32_t last = first;
        while (first >= 4 && AllBytesSet(LoadWord(line + first - 4))) {
            first -= 4;
            StoreWord(line + first, 0);
        }
        while (first > 0 && line[first - 1] != 0) line[--first] = 0;
        while (last + 4 < width && AllBytesSet(LoadWord(line + last + 1))) {
            StoreWord(line + last + 1, 0);
            last += 4;
        }
        while (last < width - 1 && line[last + 1] != 0) line[++last] = 0;
        taken += static_cast<uint32_t>(last - first + 1);
        if (first < left) left = first;
        if (last > right) right = last;
        if (row < top) top = row;
        if (row > bottom) bottom = row;
        entries[queued] = QueuePosition{first, row};
        entries[queued + 1] = QueuePosition{last, row};
        queued += 2;
        return last;
    };
    // The runs of `row` that meet columns first .. last.
    const auto takeRunsOver = [&](int32_t first, int32_t last, int32_t row) {
        const uint8_t* line = data + row * step;
        for (int32_t column = first; column <= last;) {
            if (column + 3 <= last && LoadWord(line + column) == 0) {
                column += 4;
            } else if (line[column] != 0) {
                column = takeRun(column, row) + 1;  // past the run's last column: all of it is clear now
            } else {
                ++column;
            }
        }
    };
    takeRun(x, y);
    while (queued != 0) {
        queued -= 2;
        const int32_t first = entries[queued].x;
        const int32_t last = entries[queued + 1].x;
        const int32_t row = entries[queued].y;
        if (row > 0) takeRunsOver(first, last, row - 1);
        if (row < height - 1) takeRunsOver(first, last, row + 1);
    }
    leftOut = left;
    rightOut = right;
    topOut = top;
    bottomOut = bottom;
    takenOut = taken;
}

// Breadth first, a pixel per queue entry, the queue used as a ring: the fill
// for a queue that might run out. Should it be full, a neighbour stays set
// in the mask and the scan picks it up later as a blob of its own.
void FillByPixels(int32_t x, int32_t y, ImageU8& mask, const FillQueue& queue, int32_t& left,
                  int32_t& right, int32_t& top, int32_t& bottom, uint32_t& taken) {
    QueuePosition* const entries = queue.entries;
    const uint32_t capacity = queue.capacity;
    uint32_t readIndex = 0;
    uint32_t writeIndex = 0;
    uint32_t waiting = 0;
    const auto push = [&](int32_t px, int32_t py) {
        entries[writeIndex] = QueuePosition{px, py};
        if (++writeIndex == capacity) writeIndex = 0;
        ++waiting;
    };
    // Clears a set neighbour and queues it, widening the box.
    const auto visit = [&](int32_t px, int32_t py) {
        uint8_t* pixel = PixelAt(mask, px, py);
        if (*pixel == 0 || waiting == capacity) return;
        *pixel = 0;
        push(px, py);
        if (px < left) left = px;
        if (px > right) right = px;
        if (py < top) top = py;
        if (py > bottom) bottom = py;
    };

    *PixelAt(mask, x, y) = 0;
    push(x, y);
    while (waiting != 0) {
        const QueuePosition p = entries[readIndex];
        if (++readIndex == capacity) readIndex = 0;
        --waiting;
        ++taken;
        if (p.x > 0) visit(p.x - 1, p.y);
        if (p.x < mask.width - 1) visit(p.x + 1, p.y);
        if (p.y > 0) visit(p.x, p.y - 1);
        if (p.y < mask.height - 1) visit(p.x, p.y + 1);
    }
}

bool Accepted(const ObjectRect& r, const BlobFilter& filter) {
    if (r.width < filter.minWidth || r.width > filter.maxWidth) return false;
    if (r.height < filter.minHeight || r.height > filter.maxHeight) return false;
    // Centre row in 64 bits: the filter's values are taken as they come.
    if (static_cast<int64_t>(r.y) + r.height / 2 >= filter.rowLimit) return false;
    // Written as two positive tests so that a NaN ratio fails.
    return r.fillRatio > filter.minFill && r.fillRatio < filter.maxFill;
}

}  // namespace

int FillBlob(int32_t x, int32_t y, ImageU8& mask, ObjectRect& rect, const FillQueue& queue) {
    if (x < 0 || y < 0 || x >= mask.width || y >= mask.height) {
        rect.x = x;
        rect.y = y;
        rect.width = 0;
        rect.height = 0;
        rect.pixelCount = 0;
        rect.fillRatio = 0.0f;
        return 1;
    }
    int32_t left = x;
    int32_t right = x;
    int32_t top = y;
    int32_t bottom = y;
    uint32_t taken = 0;
    if (QueueHoldsEveryRun(queue, mask)) {
        FillByRuns(x, y, mask, queue.entries, left, right, top, bottom, taken);
    } else {
        FillByPixels(x, y, mask, queue, left, right, top, bottom, taken);
    }

    rect.x = left;
    rect.y = top;
    rect.width = right - left + 1;
    rect.height = bottom - top + 1;
    rect.pixelCount = static_cast<int32_t>(taken);
    // The box area as a 32-bit integer, then both operands in single precision.
    const int32_t area = static_cast<int32_t>(static_cast<uint32_t>(rect.width) *
                                              static_cast<uint32_t>(rect.height));
    const float count = static_cast<float>(rect.pixelCount);
    const float boxArea = static_cast<float>(area);
    rect.fillRatio = count / boxArea;
    return 1;
}

int ExtractBlobs(ImageU8& mask, BlobFilter& filter, ObjectRect* blobs, const FillQueue& queue) {
    int32_t stored = 0;
    int32_t rows = filter.rowLimit < mask.height ? filter.rowLimit : mask.height;
    if (mask.width <= 0) rows = 0;
    const FirstSetFn firstSet = ActiveKernels().segmentation.firstSet;
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* row = PixelAt(mask, 0, y);
        // Fills also clear pixels ahead of the scan: each search reads the
        // row as it stands.
        for (int32_t x = firstSet(row, 0, mask.width); x < mask.width;
             x = firstSet(row, x + 1, mask.width)) {
            ObjectRect blob{};  // spare words stay 0 in every stored record
            FillBlob(x, y, mask, blob, queue);
            if (Accepted(blob, filter) && stored < kBlobCapacity) {
                blobs[stored] = blob;
                ++stored;
            }
        }
    }
    filter.blobCount = stored;
    return 1;
}

}  // namespace upflow
