/* A qemu-user (TCG) plugin that counts the guest instructions of a program,
 * in all and inside one function: every call of the function, from its first
 * instruction up to the instruction its caller resumes at, is one figure.
 * Instruction counts are exact and repeatable where times under emulation
 * are not, so they compare builds of the camera target exactly.
 *
 * Built by scripts/arm-insns.sh for the build machine (not the target):
 *   gcc -O2 -shared -fPIC insn_count_plugin.c -o insn_count_plugin.so
 *   qemu-arm -plugin ./insn_count_plugin.so,text=T,enter=A,leave=R1,leave=R2,calls=FILE -d plugin PROG
 * All addresses are hexadecimal link-time addresses of the program: `text`
 * the start of its executable segment (the lowest p_vaddr of an executable
 * PT_LOAD), `enter` the function's first instruction and `leave` each return
 * site (the instruction after a call of it). The plugin finds where the
 * program was loaded from where qemu put that segment. Each call's count
 * goes to FILE, one line per call; the total goes to qemu's plugin log.
 *
 * With blocks=FILE the plugin also writes, for every translated block, its
 * link-time address, its length and how often it ran ("addr length count",
 * hexadecimal address), which maps onto the program's symbols as a profile.
 * A block translated twice appears twice; the reader adds them up.
 *
 * Debian ships no qemu-plugin.h: the few declarations below follow the
 * documented plugin API of qemu 7.2 (plugin API version 1). */
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t;
struct qemu_plugin_tb;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op, void *ptr,
                                              uint64_t imm);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb *tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb *tb);
uint64_t qemu_plugin_start_code(void);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);
void qemu_plugin_outs(const char *string);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

enum { kMaxLeave = 16 };

static uint64_t insns;       /* every guest instruction so far */
static uint64_t callStart;   /* `insns` at the current call's first instruction */
static int insideCall;
static uint64_t callCount;
static uint64_t linkText;   /* start of the executable segment as linked */
static uint64_t enterAddress;
static uint64_t leaveAddress[kMaxLeave];
static int leaveCount;
static int moved;
static FILE *calls;

/* One translated block of the profile. Allocated as blocks are translated
 * (a few thousand for the whole program), freed at exit. */
struct Block {
    uint64_t address;
    uint64_t length;
    uint64_t count;
    struct Block *next;
};
static struct Block *blocks;
static FILE *blocksFile;

/* Only the translation blocks that start at the function or at a return site
 * run a callback (which then counts their instructions itself); all others
 * add their length inline. A call of the function ends its caller's block,
 * so both kinds of address always start a block. */
static void OnEnter(unsigned int vcpu, void *length) {
    (void)vcpu;
    if (!insideCall) {
        insideCall = 1;
        callStart = insns;
    }
    insns += (uint64_t)(uintptr_t)length;
}

static void OnLeave(unsigned int vcpu, void *length) {
    (void)vcpu;
    if (insideCall) {
        insideCall = 0;
        ++callCount;
        if (calls != NULL) {
            fprintf(calls, "%" PRIu64 "\n", insns - callStart);
        }
    }
    insns += (uint64_t)(uintptr_t)length;
}

/* Where the program was loaded: its executable segment now, against the
 * link (for a position-independent program the two differ). Known once qemu
 * has loaded the program, which is before the first block is translated. */
static void MoveToLoadAddress(void) {
    const uint64_t bias = qemu_plugin_start_code() - linkText;
    enterAddress += bias;
    for (int i = 0; i < leaveCount; ++i) {
        leaveAddress[i] += bias;
    }
    moved = 1;
}

static void OnTranslate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    if (!moved && enterAddress != 0) {
        MoveToLoadAddress();
    }
    const uint64_t start = qemu_plugin_tb_vaddr(tb);
    const size_t length = qemu_plugin_tb_n_insns(tb);
    if (blocksFile != NULL) {
        struct Block *block = calloc(1, sizeof *block);
        if (block != NULL) {
            block->address = start - qemu_plugin_start_code() + linkText;
            block->length = length;
            block->next = blocks;
            blocks = block;
            qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &block->count, 1);
        }
    }
    if (enterAddress != 0 && start == enterAddress) {
        qemu_plugin_register_vcpu_tb_exec_cb(tb, OnEnter, QEMU_PLUGIN_CB_NO_REGS, (void *)(uintptr_t)length);
        return;
    }
    for (int i = 0; i < leaveCount; ++i) {
        if (start == leaveAddress[i]) {
            qemu_plugin_register_vcpu_tb_exec_cb(tb, OnLeave, QEMU_PLUGIN_CB_NO_REGS, (void *)(uintptr_t)length);
            return;
        }
    }
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &insns, length);
}

static void OnExit(qemu_plugin_id_t id, void *userdata) {
    (void)id;
    (void)userdata;
    char line[128];
    snprintf(line, sizeof line, "guest instructions: %" PRIu64 "\ncalls counted: %" PRIu64 "\n", insns, callCount);
    qemu_plugin_outs(line);
    if (calls != NULL) {
        fclose(calls);
        calls = NULL;
    }
    while (blocks != NULL) {
        struct Block *block = blocks;
        blocks = block->next;
        if (block->count != 0) {
            fprintf(blocksFile, "%" PRIx64 " %" PRIu64 " %" PRIu64 "\n", block->address, block->length, block->count);
        }
        free(block);
    }
    if (blocksFile != NULL) {
        fclose(blocksFile);
        blocksFile = NULL;
    }
}

/* "0x..." or "..." in hexadecimal; Thumb's low bit is not part of an address. */
static int ParseAddress(const char *text, uint64_t *out) {
    char *end = NULL;
    const unsigned long long value = strtoull(text, &end, 16);
    if (end == text || *end != '\0') {
        return 0;
    }
    *out = (uint64_t)value & ~(uint64_t)1;
    return 1;
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info,
                                                               int argc, char **argv) {
    (void)info;
    int haveText = 0;
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        int ok = 1;
        if (strncmp(arg, "text=", 5) == 0) {
            ok = haveText = ParseAddress(arg + 5, &linkText);
        } else if (strncmp(arg, "enter=", 6) == 0) {
            ok = ParseAddress(arg + 6, &enterAddress);
        } else if (strncmp(arg, "leave=", 6) == 0) {
            ok = leaveCount < kMaxLeave && ParseAddress(arg + 6, &leaveAddress[leaveCount++]);
        } else if (strncmp(arg, "calls=", 6) == 0) {
            ok = (calls = fopen(arg + 6, "w")) != NULL;
        } else if (strncmp(arg, "blocks=", 7) == 0) {
            ok = (blocksFile = fopen(arg + 7, "w")) != NULL;
        } else {
            ok = 0;
        }
        if (!ok) {
            fprintf(stderr, "insn_count_plugin: bad or unusable argument '%s'\n", arg);
            return -1;
        }
    }
    if (blocksFile != NULL && !haveText) {
        fprintf(stderr, "insn_count_plugin: blocks= needs text=\n");
        return -1;
    }
    if (enterAddress != 0 && (!haveText || leaveCount == 0)) {
        fprintf(stderr, "insn_count_plugin: enter= needs text= and at least one leave=\n");
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, OnTranslate);
    qemu_plugin_register_atexit_cb(id, OnExit, NULL);
    return 0;
}
