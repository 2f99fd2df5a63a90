/*
 * upflow frame exchange: the contract between a capture process and upflowd.
 *
 * The capture process (the producer) and upflowd (the consumer) share one
 * System V shared-memory segment. The producer puts 480 x 272 grey frames into
 * a ring of six slots, sets the parameter bytes and the exclusion zones; the
 * consumer takes the frames strictly in slot order and publishes what it found
 * in the result block.
 *
 * Slot protocol, per slot k:  2 (free) [-> 3 (producer: writing)]
 *                              -> 1 (producer: frame complete)
 *                              -> 0 (consumer: busy) -> 2 (consumer: done).
 * The producer writes the whole frame before it stores 1 (release order) and
 * leaves the frame alone while the byte is 0. The results of a frame are
 * complete before its byte becomes 2, so a producer that reads the 2 with
 * acquire order sees them whole.
 *
 * Writing mark. A frame stays in its slot after upflowd hands it back, and a
 * reader of the pixels (upflow-watch's pictures) copies it from there. A
 * cooperating producer stores UPFLOW_SLOT_WRITING (3) into the byte before it
 * writes the first pixel (the store ordered before the pixel stores, as by a
 * release fence after it) and replaces it by 1 after the last. upflowd reads
 * 3 as "not ready", like any value but 1. A reader then trusts a copy only if
 * the byte read 2 before and after it and the progress word (below) shows the
 * same generation, and fewer than six frames more finished, before and after
 * it: a copy that overlapped a write sees the mark or what replaced it (1, 0,
 * or a 2 that comes with a count six frames on), with no timing assumption.
 * A start-up of upflowd writes 2 over every state byte, a mark included: the
 * producer goes on with the frame and stores 1 when it is whole, as it would
 * have (the frame is the right one for its slot), and need not mark again;
 * the start-up stored its new generation before the 2s, and a reader drops
 * every copy whose frame was finished in an earlier generation. A joining
 * producer clears a mark a dead one left (compare-exchange 3 -> 2). A producer
 * that never marks writes while the byte reads free: a reader has only two
 * copies that agree to go by, which a writer preempted in the middle of a
 * frame for longer than both copies can pass (best effort).
 *
 * Consumer restarts. upflowd may be killed and started again (by a supervisor)
 * while a producer runs. Two spare fields let a producer follow this exactly:
 *
 *   progress  (the reserved word at 0xBF40C, u32, written by upflowd only, every
 *             access sequentially consistent): generation in bits 24-31, the
 *             slot upflowd waits on or works on in bits 21-23, and the number of
 *             frames it has finished, modulo 2^21, in bits 0-20. Generations
 *             run 1..254, then 1 again: odd while an upflowd serves, even in
 *             the interim word of a start-up under way, 0 in a segment no
 *             upflowd of this kind has served. The count is carried over from
 *             one start-up to the next; only the generation changes, so two
 *             start-ups are always told apart, one cut short included.
 *   producerAck (the reserved byte at 0xBF40A, written by the producer only,
 *             every access sequentially consistent):
 *             0 = no producer that follows the progress word is attached;
 *             any other value = one is (it stores the generation it works
 *             with), and it stores 0 again when it leaves.
 *
 * upflowd, per frame: it takes slot k with a compare-exchange 1 -> 0 (so a
 * producer's withdrawal 1 -> 2 and its take never both succeed), reads the
 * parameters, processes, publishes the results, stores the progress word with
 * the count + 1 and k + 1 as its slot, and only then stores 2 into slot k.
 * A slot that reads 2 after its frame was finished is therefore always seen
 * together with a count that includes the frame.
 *
 * upflowd, at start-up: it reads the old progress word and stores the interim
 * word: the next even generation, the old slot and the old count. Only then
 * does it read producerAck. It goes on at the old word's slot when
 * producerAck is not 0, else at slot 0 as a consumer always did. It stores
 * the serving word (the odd generation after the interim one, that slot, the
 * old count), then writes 2 into the eight state bytes in this order, each
 * with release order: byte UPFLOW_RESTART_BYTE (6), the slot bytes 0..5,
 * byte UPFLOW_STARTED_BYTE (7). It never writes bytes 6 and 7 again.
 * Why the interim word: a start-up stores the word, then reads producerAck;
 * a joining producer stores producerAck, then reads the word. Whichever comes
 * second sees the other: either upflowd sees the producer and goes on at the
 * old slot (where the producer joins, from the old word or the serving one),
 * or the producer reads the interim word or a later one and, as nobody joins
 * on an even generation, waits for the serving word and its slot. Had the
 * start-up read producerAck before its first store, a producer joining in
 * between would go on at the old slot while upflowd went back to slot 0. A
 * start-up killed after the interim word leaves its slot and count for the
 * next one, and the next generation differs from every one before.
 *
 * The producer that follows the word (src/exchange/frame_producer.h):
 *   1. Stores a non-zero producerAck, withdraws every slot that reads 1
 *      (compare-exchange 1 -> 2: a frame a dead producer left behind) or 3
 *      (3 -> 2: its mark), and reads the word W. It waits while W's
 *      generation is not odd, slot(W) reads 0 or any slot reads 1 or 3,
 *      and starts once the word, read again, is still W. Frame i then goes to
 *      slot (slot(W) + i) mod 6, for the whole run, restarts included; frame i
 *      is finished exactly when count - count(W) > i (modulo 2^21).
 *   2. Offers frame i (stores 3, writes it, then stores 1) only into a slot
 *      whose previous frame, i - 6, is counted finished and whose byte reads
 *      2.
 *   3. A slot of an offered frame that reads 2 while the count, read after
 *      that 2, does not include the frame was freed by a start-up: the
 *      producer stores 1 into it again (the frame's bytes are still there).
 * Why nothing is lost, doubled or reordered: upflowd only ever finds in slot
 * k the frame whose ring position is k, because the producer writes no other
 * frame there, and a restarted upflowd waits on the slot of the first frame
 * not yet counted. A frame marked ready just after a start-up freed the slots
 * (the window of a check-then-store producer) is the right frame in the right
 * slot, and the count tells the producer exactly which frames are finished,
 * whatever the number of restarts in between. The model check in
 * tests/exchange/native/exchange_model_test.cpp searches every interleaving of
 * these steps with up to six frames in flight and up to two restarts, from a
 * fresh segment and from every state a used one can be in, with a producer
 * that leaves or dies and a second one that joins after it.
 *
 * A producer that knows nothing of the word (producerAck stays 0) sees what it
 * always saw: after a start-up every slot reads 2 and upflowd waits on slot 0.
 * The older protocol on the spare state bytes still holds for it: it stores
 * UPFLOW_PRODUCER_MARK (any value but 2) into byte 7, then byte 6; either of
 * them reading 2 again means a start-up has begun, byte 7 reading 2 that it is
 * complete; the frames in flight are then lost and go again from slot 0 (a
 * frame finished just before the restart may so be processed twice). A
 * producer that follows the word and is killed leaves producerAck set: the
 * next producer that follows the word stores it anew; an administrator who
 * changes to an older capture process zeroes the byte first.
 *
 * One consumer per segment: upflowd holds a System V semaphore under the same
 * key (taken with SEM_UNDO, so it is released when its holder dies); a second
 * upflowd refuses to start. A semaphore left raised by a process that no
 * longer exists is removed and made afresh. When the segment or the semaphore
 * is removed (IPC_RMID, ipcrm -M / -S) upflowd notices within a second while
 * it waits for a frame and exits with a failure status, so that a supervisor
 * starts it on fresh ones.
 *
 * Owners. Whoever can open the segment can read the camera's frames and write
 * frames and parameters of their own. upflowd therefore serves a segment, and
 * takes a semaphore, only when its owner and its creator (uid and cuid) are
 * upflowd's own user or root and its mode grants nothing to group or others
 * (UPFLOW_EXCHANGE_MODE, 0600). Anything else under the key was put there by
 * someone else first: upflowd names its owner and mode and exits non-zero,
 * leaving it for an administrator to remove. upflow-feed and upflow-watch
 * apply the same rule with the same message, trusting upflowd's user (the
 * owner of the lock) beside their own and root. A capture process therefore
 * runs as upflowd's user, or as root; it opens the segment without
 * IPC_CREAT, or creates it with mode 0600 when it runs as that same user. One
 * of root's that creates it must hand it to upflowd's user (IPC_SET of uid,
 * mode 0600): upflowd could not open a segment of root's with mode 0600.
 *
 * Usable from C (C11) and C++. All multi-byte fields are little-endian.
 */
#ifndef UPFLOW_FRAME_EXCHANGE_H
#define UPFLOW_FRAME_EXCHANGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPFLOW_EXCHANGE_KEY 987654321 /* 0x3ADE68B1 */
#define UPFLOW_EXCHANGE_SIZE 783796
#define UPFLOW_EXCHANGE_MODE 0600

#define UPFLOW_FRAME_WIDTH 480
#define UPFLOW_FRAME_HEIGHT 272
#define UPFLOW_FRAME_BYTES (UPFLOW_FRAME_WIDTH * UPFLOW_FRAME_HEIGHT) /* 130560 */
#define UPFLOW_SLOT_COUNT 6
#define UPFLOW_STATE_BYTES 8
#define UPFLOW_RESULT_CAPACITY 10
#define UPFLOW_ZONE_COUNT 8

/* upflowd polls a slot that is not ready again after this many microseconds;
 * a producer that waits for upflowd to take a frame waits in these units. */
#define UPFLOW_POLL_MICROSECONDS 20000

/* Values of a slot state byte. Anything but UPFLOW_SLOT_READY means "not ready". */
#define UPFLOW_SLOT_BUSY 0
#define UPFLOW_SLOT_READY 1
#define UPFLOW_SLOT_FREE 2
/* Stored by a cooperating producer before the first pixel of a frame, replaced
 * by UPFLOW_SLOT_READY after the last: a reader of the pixels can tell. */
#define UPFLOW_SLOT_WRITING 3

/* The two state bytes after the slots: the consumer's start-up writes 2 into
 * them first and last; a producer marks them to notice the next start-up. */
#define UPFLOW_RESTART_BYTE 6
#define UPFLOW_STARTED_BYTE 7
#define UPFLOW_PRODUCER_MARK 0x50

/* The progress word: generation, slot and finished-frame count. */
#define UPFLOW_PROGRESS_GENERATION_SHIFT 24
#define UPFLOW_PROGRESS_SLOT_SHIFT 21
#define UPFLOW_PROGRESS_SLOT_MASK 0x7u
#define UPFLOW_PROGRESS_COUNT_MASK 0x1FFFFFu /* 2^21 - 1 */

/* A box in frame pixels; origin top-left, x the left column, y the top row. */
typedef struct ObjectRect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t spare[2]; /* carries no meaning; zero in every record upflowd stores */
    int32_t pixelCount;
    float fillRatio;
} ObjectRect;

/* A region in which upflowd reports nothing. A box is inside when
 * x >= x1, x + width <= x2, y >= y1 and y + height <= y2 + 2. */
typedef struct ExclusionZone {
    uint16_t enable; /* active when not 0 */
    uint16_t x1;
    uint16_t y1;
    uint16_t x2;
    uint16_t y2;
    uint16_t spare;
} ExclusionZone;

/* What upflowd publishes after every frame: resultCount valid records at the
 * front of results; records beyond resultCount keep whatever they held. */
typedef struct ResultBlock {
    ObjectRect results[UPFLOW_RESULT_CAPACITY];
    int32_t resultCount;
} ResultBlock;

typedef struct FrameExchange {
    uint8_t slotState[UPFLOW_STATE_BYTES];                      /* offset 0 */
    uint8_t frames[UPFLOW_SLOT_COUNT][UPFLOW_FRAME_BYTES];      /* offset 8 */
    uint8_t holdSeconds;                                        /* 783368 */
    uint8_t sensitivity;                                        /* 783369 */
    uint8_t producerAck;                                        /* 783370 */
    uint8_t clearMask;                                          /* 783371 */
    uint32_t progress;                                          /* 783372 */
    ResultBlock resultBlock;                                    /* 783376 */
    ExclusionZone zones[UPFLOW_ZONE_COUNT];                     /* 783700 */
} FrameExchange;

#ifdef __cplusplus
#define UPFLOW_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define UPFLOW_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#include <stddef.h>

UPFLOW_STATIC_ASSERT(sizeof(ObjectRect) == 32, "ObjectRect is 32 bytes");
UPFLOW_STATIC_ASSERT(offsetof(ObjectRect, x) == 0, "ObjectRect.x");
UPFLOW_STATIC_ASSERT(offsetof(ObjectRect, y) == 4, "ObjectRect.y");
UPFLOW_STATIC_ASSERT(offsetof(ObjectRect, width) == 8, "ObjectRect.width");
UPFLOW_STATIC_ASSERT(offsetof(ObjectRect, height) == 12, "ObjectRect.height");
UPFLOW_STATIC_ASSERT(offsetof(ObjectRect, spare) == 16, "ObjectRect.spare");
UPFLOW_STATIC_ASSERT(offsetof(ObjectRect, pixelCount) == 24, "ObjectRect.pixelCount");
UPFLOW_STATIC_ASSERT(offsetof(ObjectRect, fillRatio) == 28, "ObjectRect.fillRatio");

UPFLOW_STATIC_ASSERT(sizeof(ExclusionZone) == 12, "ExclusionZone is 12 bytes");
UPFLOW_STATIC_ASSERT(offsetof(ExclusionZone, enable) == 0, "ExclusionZone.enable");
UPFLOW_STATIC_ASSERT(offsetof(ExclusionZone, x1) == 2, "ExclusionZone.x1");
UPFLOW_STATIC_ASSERT(offsetof(ExclusionZone, y1) == 4, "ExclusionZone.y1");
UPFLOW_STATIC_ASSERT(offsetof(ExclusionZone, x2) == 6, "ExclusionZone.x2");
UPFLOW_STATIC_ASSERT(offsetof(ExclusionZone, y2) == 8, "ExclusionZone.y2");
UPFLOW_STATIC_ASSERT(offsetof(ExclusionZone, spare) == 10, "ExclusionZone.spare");

UPFLOW_STATIC_ASSERT(sizeof(ResultBlock) == 324, "ResultBlock is 10 records and a count");
UPFLOW_STATIC_ASSERT(offsetof(ResultBlock, resultCount) == 320, "resultCount follows the records");

UPFLOW_STATIC_ASSERT(offsetof(FrameExchange, slotState) == 0, "slotState");
UPFLOW_STATIC_ASSERT(offsetof(FrameExchange, frames) == 8, "frames");
UPFLOW_STATIC_ASSERT(offsetof(FrameExchange, frames[1]) == 130568, "frame slot 1");
UPFLOW_STATIC_ASSERT(offsetof(FrameExchange, frames[5]) == 652808, "frame slot 5");
UPFLOW_STATIC_ASSERT(offsetof(FrameExchange, holdSeconds) == 0xBF408, "holdSeconds");
UPFLOW_STATIC_ASSERT(offsetof(FrameExchange, sensitivity) == 0xBF409, "sensitivity");
UPFLOW_STATIC_ASSERT(offsetof(FrameExchange, producerAck) == 0xBF40A, "producer acknowledgement byte");
UPFLOW_STATIC_ASSERT(offsetof(FrameExchange, clearMask) == 0xBF40B, "clearMask");
UPFLOW_STATIC_ASSERT(offsetof(FrameExchange, progress) == 0xBF40C, "progress word");
UPFLOW_STATIC_ASSERT(offsetof(FrameExchange, resultBlock) == 0xBF410, "results");
UPFLOW_STATIC_ASSERT(offsetof(FrameExchange, resultBlock.resultCount) == 0xBF550, "resultCount");
UPFLOW_STATIC_ASSERT(offsetof(FrameExchange, zones) == 0xBF554, "zones");
UPFLOW_STATIC_ASSERT(sizeof(FrameExchange) == UPFLOW_EXCHANGE_SIZE, "segment is 783796 bytes");

#undef UPFLOW_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* UPFLOW_FRAME_EXCHANGE_H */
