/* Which system calls a unit's filter lets through, as the kernel of the
 * camera sees it: each call is made once with arguments the kernel rejects
 * (or that do nothing), and its error tells who answered. The test runs this
 * under upflowd's filter with SystemCallErrorNumber=EHWPOISON, an error no
 * call below gets from the kernel itself, so that error means "denied by
 * the filter" and anything else "allowed".
 * Prints one line per call: NAME allowed|denied (errno). */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

struct call {
    const char* name;
    long number;
    long a, b, c, d;
};

#ifndef __NR_clock_gettime64
#error "the probe is for 32-bit ARM, whose 64-bit time calls have numbers of their own"
#endif

static const struct call kCalls[] = {
    /* What upflowd does: time, waits, System V IPC, memory. */
    {"clock_gettime64", __NR_clock_gettime64, -1, 0, 0, 0},
    {"clock_nanosleep_time64", __NR_clock_nanosleep_time64, -1, 0, 0, 0},
    {"futex_time64", __NR_futex_time64, 0, -1, 0, 0},
    {"ppoll_time64", __NR_ppoll_time64, 0, 1, -1, 0},
    {"pselect6_time64", __NR_pselect6_time64, -1, 0, 0, 0},
    {"semtimedop_time64", __NR_semtimedop_time64, -1, 0, 0, 0},
    {"timerfd_settime64", __NR_timerfd_settime64, -1, 0, 0, 0},
    {"utimensat_time64", __NR_utimensat_time64, -1, 0, 0, 0},
    {"recvmmsg_time64", __NR_recvmmsg_time64, -1, 0, 0, 0},
    {"rt_sigtimedwait_time64", __NR_rt_sigtimedwait_time64, 0, 0, 0, 0},
    {"shmget", __NR_shmget, 0, 0, 0, 0},
    {"shmat", __NR_shmat, -1, 0, 0, 0},
    {"semget", __NR_semget, 0, 0, 0, 0},
    {"semop", __NR_semop, -1, 0, 0, 0},
    {"mmap2", __NR_mmap2, 0, 0, 0, 0},
    {"clock_gettime", __NR_clock_gettime, -1, 0, 0, 0},
    /* What it must not do: the clock, privileged and resource calls. */
    {"clock_settime64", __NR_clock_settime64, -1, 0, 0, 0},
    {"clock_adjtime64", __NR_clock_adjtime64, -1, 0, 0, 0},
    {"settimeofday", __NR_settimeofday, 0, 0, 0, 0},
    {"setrlimit", __NR_setrlimit, -1, 0, 0, 0},
    {"sched_setscheduler", __NR_sched_setscheduler, -1, 0, 0, 0},
    {"setuid32", __NR_setuid32, -1, 0, 0, 0},
    {"chroot", __NR_chroot, 0, 0, 0, 0},
    {"mount", __NR_mount, 0, 0, 0, 0},
    {"reboot", __NR_reboot, 0, 0, 0, 0},
    {"kexec_load", __NR_kexec_load, 0, 0, 0, 0},
    {"init_module", __NR_init_module, 0, 0, 0, 0},
    {"ptrace", __NR_ptrace, -1, 0, 0, 0},
    {"unshare", __NR_unshare, -1, 0, 0, 0},
    {"socket", __NR_socket, -1, 0, 0, 0},
};

int main(void) {
    for (size_t i = 0; i < sizeof kCalls / sizeof kCalls[0]; ++i) {
        const struct call* c = &kCalls[i];
        errno = 0;
        const long rc = syscall(c->number, c->a, c->b, c->c, c->d);
        const int error = rc == -1 ? errno : 0;
        printf("%s %s (%s)\n", c->name, error == EHWPOISON ? "denied" : "allowed",
               error == 0 ? "no error" : strerror(error));
    }
    return 0;
}
