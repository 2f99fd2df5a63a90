// The references of the mask kernels: the statement of each kernel's result,
// which the twins (mask_template.h) give bit for bit.
#include <cstring>

#include "kernels/mask_kernels.h"

namespace upflow {
namespace {

inline uint32_t LoadWord(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

inline void StoreWord(uint8_t* p, uint32_t w) { std::memcpy(p, &w, sizeof w); }

inline uint8_t ChangedByte(uint8_t a, uint8_t b) {
    const int32_t d = a > b ? a - b : b - a;
    return d > kMotionThreshold ? 255 : 0;
}

// Two grey levels per word, in bits 0-7 and 16-23 of a and b. Each 16-bit lane
// computes 256 + a - b (1..511, so no borrow reaches the next lane) and tests
// the two sides of |a - b| > 5 through bit 9:
//   a - b >= 6  <=>  (256 + a - b) + 250 >= 512
//   b - a >= 6  <=>  (256 + a - b) + 261 <  512
// Both sums stay below 1024, inside their lane. Returns 1 in a lane that changed.
inline uint32_t ChangedLanes(uint32_t a, uint32_t b) {
    const uint32_t t = (a | 0x01000100u) - b;
    const uint32_t rise = (t + 0x00FA00FAu) & 0x02000200u;
    const uint32_t fall = ~(t + 0x01050105u) & 0x02000200u;
    return (rise | fall) >> 9;
}

// Four pixels of each frame in one word: 0xFF in every byte that changed.
inline uint32_t ChangedWord(uint32_t a, uint32_t b) {
    const uint32_t even = ChangedLanes(a & 0x00FF00FFu, b & 0x00FF00FFu);
    const uint32_t odd = ChangedLanes((a >> 8) & 0x00FF00FFu, (b >> 8) & 0x00FF00FFu);
    // Each byte of (even | odd << 8) is 0 or 1, so the product cannot carry.
    return (even | (odd << 8)) * 0xFFu;
}

// 1 in every byte of w that is not 0, else 0: adding 0x7F to the low seven bits
// reaches bit 7 exactly when one of them is set, and never leaves the byte.
inline uint32_t SetBytes(uint32_t w) {
    return ((((w & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | w) & 0x80808080u) >> 7;
}

// Horizontal pass of the majority filter: window sums of the column counts in
// `counts`, against half of the clipped window (`rows` rows high).
// Returns true when any output byte is set.
bool MajorityRow(const uint8_t* counts, int32_t width, int32_t rows, uint8_t* out) {
    if (width == 1) {
        out[0] = counts[0] > rows / 2 ? 255 : 0;
        return out[0] != 0;
    }
    const int32_t edgeHalf = (2 * rows) / 2;
    const int32_t innerHalf = (3 * rows) / 2;
    out[0] = counts[0] + counts[1] > edgeHalf ? 255 : 0;
    uint8_t any = out[0];
    for (int32_t x = 1; x < width - 1; ++x) {
        const int32_t sum = counts[x - 1] + counts[x] + counts[x + 1];
        out[x] = sum > innerHalf ? 255 : 0;
        any |= out[x];
    }
    out[width - 1] = counts[width - 2] + counts[width - 1] > edgeHalf ? 255 : 0;
    return (any | out[width - 1]) != 0;
}

bool DilateRow(const uint8_t* column, int32_t width, uint8_t* out) {
    if (width == 1) {
        out[0] = column[0];
        return out[0] != 0;
    }
    out[0] = column[0] | column[1];
    uint8_t any = out[0];
    for (int32_t x = 1; x < width - 1; ++x) {
        out[x] = column[x - 1] | column[x] | column[x + 1];
        any |= out[x];
    }
    out[width - 1] = column[width - 2] | column[width - 1];
    return (any | out[width - 1]) != 0;
}

// The clipped-window rules pixel by pixel, for rows wider than the work row.
bool MajorityRowByPixel(const uint8_t* const rows[3], uint8_t* out, int32_t width) {
    uint8_t any = 0;
    for (int32_t x = 0; x < width; ++x) {
        int32_t set = 0;
        int32_t pixels = 0;
        for (int32_t r = 0; r < 3; ++r) {
            if (rows[r] == nullptr) continue;
            for (int32_t u = x - 1; u <= x + 1; ++u) {
                if (u < 0 || u >= width) continue;
                ++pixels;
                set += rows[r][u] != 0;
            }
        }
        out[x] = set > pixels / 2 ? 255 : 0;
        any |= out[x];
    }
    return any != 0;
}

bool DilateRowByPixel(const uint8_t* const rows[3], uint8_t* out, int32_t width) {
    uint8_t any = 0;
    for (int32_t x = 0; x < width; ++x) {
        uint8_t bits = 0;
        for (int32_t r = 0; r < 3; ++r) {
            if (rows[r] == nullptr) continue;
            for (int32_t u = x - 1; u <= x + 1; ++u) {
                if (u < 0 || u >= width) continue;
                bits |= rows[r][u];
            }
        }
        out[x] = bits;
        any |= bits;
    }
    return any != 0;
}

}  // namespace

// The references. Four pixels share a 32-bit word wherever that cannot carry
// between them (see ChangedLanes and SetBytes); the last width % 4 columns go
// one by one by the same rule.

bool DifferenceRowReference(const uint8_t* previous, const uint8_t* current, uint8_t* out,
                            int32_t width) {
    const int32_t wordColumns = width & ~3;
    uint32_t any = 0;
    int32_t x = 0;
    for (; x < wordColumns; x += 4) {
        const uint32_t changed = ChangedWord(LoadWord(previous + x), LoadWord(current + x));
        StoreWord(out + x, changed);
        any |= changed;
    }
    for (; x < width; ++x) {
        out[x] = ChangedByte(previous[x], current[x]);
        any |= out[x];
    }
    return any != 0;
}

bool MajorityRowReference(const uint8_t* above, const uint8_t* middle, const uint8_t* below,
                          uint8_t* out, int32_t width) {
    if (width < 1) return false;
    if (width > kFilterRowCapacity) {
        const uint8_t* const rows[3] = {above, middle, below};
        return MajorityRowByPixel(rows, out, width);
    }
    const int32_t rows = 1 + (above != nullptr) + (below != nullptr);
    const int32_t wordColumns = width & ~3;
    uint8_t counts[kFilterRowCapacity];
    // Vertical pass, four columns a word: each byte gathers at most 3, so
    // the lanes never carry into each other.
    int32_t x = 0;
    for (; x < wordColumns; x += 4) {
        uint32_t sum = SetBytes(LoadWord(middle + x));
        if (above != nullptr) sum += SetBytes(LoadWord(above + x));
        if (below != nullptr) sum += SetBytes(LoadWord(below + x));
        StoreWord(counts + x, sum);
    }
    for (; x < width; ++x) {
        int32_t sum = middle[x] != 0;
        if (above != nullptr) sum += above[x] != 0;
        if (below != nullptr) sum += below[x] != 0;
        counts[x] = static_cast<uint8_t>(sum);
    }
    return MajorityRow(counts, width, rows, out);
}

bool DilateRowReference(const uint8_t* above, const uint8_t* middle, const uint8_t* below,
                        uint8_t* out, int32_t width) {
    if (width < 1) return false;
    if (width > kFilterRowCapacity) {
        const uint8_t* const rows[3] = {above, middle, below};
        return DilateRowByPixel(rows, out, width);
    }
    const int32_t wordColumns = width & ~3;
    uint8_t column[kFilterRowCapacity];
    // Vertical pass: the OR of a byte never reaches its neighbours.
    int32_t x = 0;
    for (; x < wordColumns; x += 4) {
        uint32_t bits = LoadWord(middle + x);
        if (above != nullptr) bits |= LoadWord(above + x);
        if (below != nullptr) bits |= LoadWord(below + x);
        StoreWord(column + x, bits);
    }
    for (; x < width; ++x) {
        uint8_t bits = middle[x];
        if (above != nullptr) bits |= above[x];
        if (below != nullptr) bits |= below[x];
        column[x] = bits;
    }
    return DilateRow(column, width, out);
}

// Most of a mask is empty: the search passes over it a word at a time.
int32_t FirstSetReference(const uint8_t* row, int32_t from, int32_t width) {
    int32_t x = from < 0 ? 0 : from;
    while (x <= width - 4 && LoadWord(row + x) == 0) x += 4;
    while (x < width && row[x] == 0) ++x;
    return x < width ? x : width;
}

}  // namespace upflow
