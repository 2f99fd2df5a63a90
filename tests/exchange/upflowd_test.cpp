// The resident program itself, each run in an IPC namespace of its own so the
// production key of this machine is never touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <sys/sem.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "exchange/exchange_segment.h"
#include "pipeline/frame_driver.h"
#include "exchange/frame_producer.h"
#include "pipeline/pipeline.h"
#include "scene/scene_generator.h"
#include "testing/private_exchange.h"
#include "testing/program_run.h"

namespace upflow {
namespace {

struct UpflowdRun {
    bool started = false;
    int status = -1;  // exit status, or -1 when it was still running and killed
    std::string out;
    std::string err;
};

// Starts upflowd in a new IPC namespace (this test's process moves into it);
// `smallSegmentFirst` puts a segment too small for the exchange under its key
// before it starts. Waits until upflowd has ended or has written a whole line
// (a generous limit, for emulation on a busy machine), then stops it if it
// still runs.
UpflowdRun RunUpflowd(bool smallSegmentFirst) {
    UpflowdRun run;
    if (!testing::EnterPrivateIpcNamespace() ||
        (smallSegmentFirst && shmget(kExchangeKey, 4096, IPC_CREAT | 0600) == -1)) {
        return run;
    }
    testing::ProgramRun upflowd({testing::ProgramPath("upflowd")});
    run.started = upflowd.started();
    if (!run.started) {
        return run;
    }
    std::optional<int> status;
    testing::WaitFor(
        [&] {
            status = upflowd.WaitExit(std::chrono::milliseconds(0));
            return status || upflowd.Out().find('\n') != std::string::npos;
        },
        std::chrono::seconds(60));
    if (!status) {
        upflowd.Signal(SIGKILL);
        upflowd.Wait();
    }
    run.status = status.value_or(-1);
    run.out = upflowd.Out();
    run.err = upflowd.Err();
    return run;
}

TEST(Upflowd, AttachesAndSaysSoInExactlyOneLine) {
    const UpflowdRun run = RunUpflowd(false);
    if (!run.started) {
        GTEST_SKIP() << "needs a new IPC namespace (root)";
    }
    EXPECT_EQ(run.status, -1) << "upflowd must keep running; stderr: " << run.err;
    EXPECT_EQ(run.out, "shm success!\n");
    EXPECT_EQ(run.err, "");
}

TEST(Upflowd, SmallerSegmentUnderTheKeyIsAFailure) {
    const UpflowdRun run = RunUpflowd(true);
    if (!run.started) {
        GTEST_SKIP() << "needs a new IPC namespace (root)";
    }
    EXPECT_NE(run.status, -1) << "upflowd must end";
    EXPECT_NE(run.status, 0) << "a failed attach is not a success";
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("shmget: ") + std::strerror(EINVAL) + "\n");
}

using testing::CreateExchange;
using testing::kEventTimeout;
using testing::ProgramPath;
using testing::ProgramRun;
using testing::WaitFor;

// Each test in a fresh IPC namespace of its own: the production key there is
// the test's alone, and upflowd runs on it exactly as on a device.
class UpflowdInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::EnterPrivateIpcNamespace()) {
            GTEST_SKIP() << "needs a new IPC namespace (root)";
        }
    }
    static bool NothingUnderTheKey() {
        return shmget(kExchangeKey, 0, 0) == -1 && errno == ENOENT && semget(kExchangeKey, 0, 0) == -1 &&
               errno == ENOENT;
    }
    // Starts upflowd on `fx` and waits until its start-up is complete: a new
    // generation in the progress word and the last state byte freed.
    static std::unique_ptr<ProgramRun> StartOn(FrameExchange* fx) {
        const uint8_t before = LoadProgress(fx).generation;
        auto run = std::make_unique<ProgramRun>(std::vector<std::string>{ProgramPath("upflowd")});
        EXPECT_TRUE(WaitFor([&] {
            const uint8_t now = LoadProgress(fx).generation;
            return now != before && IsServingGeneration(now) && LoadSlotState(fx, UPFLOW_STARTED_BYTE) == kSlotFree;
        }, kEventTimeout)) << "upflowd did not start: " << run->Err();
        return run;
    }
    // Joins `fx` as a producer and offers frames 0 .. frameCount - 1.
    static ProducerEnd Produce(FrameExchange* fx, int64_t frameCount, int32_t depth, const ProducerHooks& hooks,
                               ProducerRun& run, ProducerSession& session) {
        ProducerEnd end = JoinExchange(session, fx, hooks, kEventTimeout);
        if (end == ProducerEnd::kDone) {
            end = ProduceFrames(session, frameCount, depth, hooks, kEventTimeout, run);
        }
        LeaveExchange(session);
        return end;
    }
};

TEST_F(UpflowdInNamespace, VersionHelpAndUsageAttachNothing) {
    const std::string usage = "usage: upflowd [-h | --help | --version]\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // what standard output starts with
        std::string err;  // what standard error starts with
    } cases[] = {
        {{"--version"}, 0, "upflowd " UPFLOW_TEST_VERSION "\n", ""},
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"-v"}, 2, "", "upflowd: error: unexpected argument '-v'\n" + usage},
        {{"--version", "--version"}, 2, "", "upflowd: error: unexpected argument '--version'\n" + usage},
        {{"--help", "extra"}, 2, "", "upflowd: error: unexpected argument 'extra'\n" + usage},
        {{""}, 2, "", "upflowd: error: unexpected argument ''\n" + usage},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{ProgramPath("upflowd")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProgramRun run(argv);
        ASSERT_EQ(run.WaitExit(kEventTimeout), c.status) << c.args[0];
        EXPECT_EQ(run.Out().rfind(c.out, 0), 0u) << run.Out();
        EXPECT_EQ(run.Err().rfind(c.err, 0), 0u) << run.Err();
        if (c.status == 0) {
            EXPECT_EQ(run.Err(), "");
        } else {
            EXPECT_EQ(run.Out(), "");
        }
        EXPECT_TRUE(NothingUnderTheKey()) << c.args[0] << ": no segment and no lock may be made";
    }
}

TEST_F(UpflowdInNamespace, SecondInstanceIsRefusedAndLeavesTheFirstAlone) {
    FrameExchange* fx = CreateExchange();
    ASSERT_NE(fx, nullptr);
    std::unique_ptr<ProgramRun> first = StartOn(fx);
    const uint32_t word = LoadProgressWord(fx);

    ProgramRun second({ProgramPath("upflowd")});
    ASSERT_EQ(second.WaitExit(kEventTimeout), 1);
    EXPECT_EQ(second.Out(), "");
    EXPECT_NE(second.Err().find("another upflowd (process " + std::to_string(first->pid()) +
                                ") already serves the frame exchange under key 987654321 (0x3ADE68B1)"),
              std::string::npos)
        << second.Err();
    EXPECT_EQ(LoadProgressWord(fx), word) << "the refused instance must not start a generation";

    // The first one still serves.
    testing::FillFrame(fx, 0, 50);
    EXPECT_TRUE(WaitFor([&] { return LoadSlotState(fx, 0) == kSlotFree; }, kEventTimeout));
    EXPECT_TRUE(first->Running());

    // The lock goes with its holder, however it dies.
    first->Signal(SIGKILL);
    ASSERT_TRUE(first->WaitExit(kEventTimeout).has_value());
    std::unique_ptr<ProgramRun> third = StartOn(fx);
    EXPECT_TRUE(third->Running()) << third->Err();
    EXPECT_EQ(third->Out(), "shm success!\n");
}

TEST_F(UpflowdInNamespace, RemovedSegmentEndsItWithinTwoSeconds) {
    FrameExchange* fx = CreateExchange();
    ASSERT_NE(fx, nullptr);
    std::unique_ptr<ProgramRun> daemon = StartOn(fx);
    const int id = shmget(kExchangeKey, 0, 0);
    ASSERT_NE(id, -1);
    ASSERT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
    const auto removed = std::chrono::steady_clock::now();
    const std::optional<int> status = daemon->WaitExit(kEventTimeout);
    const auto waited = std::chrono::steady_clock::now() - removed;
    ASSERT_TRUE(status.has_value()) << "upflowd kept polling a removed segment";
    EXPECT_NE(*status, 0);
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_NE(daemon->Err().find("upflowd: the frame-exchange segment was removed"), std::string::npos)
        << daemon->Err();
}

// Runs `make` in a child process as `uid` (in this test's IPC namespace);
// true when it reported success.
bool AsUser(uid_t uid, const std::function<bool()>& make) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
            _exit(100);
        }
        _exit(make() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Another local user who creates the segment or the lock first must get
// neither served nor a say in whether upflowd starts with its own.
TEST_F(UpflowdInNamespace, SegmentOrLockThatAnotherUserCouldUseIsRefused) {
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* what;
        bool lock;          // the semaphore set, else the segment
        uid_t creator;
        int mode;
        uid_t ownerAfter;   // the owner set afterwards by its creator (IPC_SET)
        const char* says;
    } cases[] = {
        {"world-writable segment of another user", false, kNobody, 0666, kNobody,
         "segment under key 987654321 (0x3ADE68B1) belongs to uid 65534 (created by uid 65534) with mode 0666"},
        {"private segment of another user", false, kNobody, 0600, kNobody,
         "belongs to uid 65534 (created by uid 65534) with mode 0600"},
        {"segment another user made and gave to root", false, kNobody, 0600, 0,
         "belongs to uid 0 (created by uid 65534) with mode 0600"},
        {"root's segment open to the group", false, 0, 0660, 0, "belongs to uid 0 (created by uid 0) with mode 0660"},
        {"root's segment given to another user", false, 0, 0600, kNobody,
         "belongs to uid 65534 (created by uid 0) with mode 0600"},
        {"lock of another user", true, kNobody, 0600, kNobody,
         "lock under key 987654321 (0x3ADE68B1) belongs to uid 65534 (created by uid 65534) with mode 0600"},
        {"root's lock open to others", true, 0, 0606, 0, "lock under key 987654321 (0x3ADE68B1) belongs to uid 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto make = [&c] {
            const int id = c.lock ? semget(kExchangeKey, 1, IPC_CREAT | IPC_EXCL | c.mode)
                                  : shmget(kExchangeKey, UPFLOW_EXCHANGE_SIZE, IPC_CREAT | IPC_EXCL | c.mode);
            if (id == -1) {
                return false;
            }
            if (c.lock) {
                semid_ds info{};
                info.sem_perm.uid = c.ownerAfter;
                info.sem_perm.gid = c.ownerAfter;
                info.sem_perm.mode = static_cast<unsigned short>(c.mode);
                return semctl(id, 0, IPC_SET, &info) == 0;
            }
            shmid_ds info{};
            info.shm_perm.uid = c.ownerAfter;
            info.shm_perm.gid = c.ownerAfter;
            info.shm_perm.mode = static_cast<unsigned short>(c.mode);
            return shmctl(id, IPC_SET, &info) == 0;
        };
        ASSERT_TRUE(c.creator == 0 ? make() : AsUser(c.creator, make));

        ProgramRun run({ProgramPath("upflowd")});
        EXPECT_EQ(run.WaitExit(kEventTimeout), 1);
        EXPECT_EQ(run.Out(), "") << "nothing is served";
        EXPECT_NE(run.Err().find(c.says), std::string::npos) << run.Err();
        EXPECT_NE(run.Err().find("must belong to uid 0 or root and grant nothing to group or others"),
                  std::string::npos)
            << run.Err();
        if (!c.lock) {
            // The state bytes of a refused segment are left as they were.
            const int id = shmget(kExchangeKey, 0, 0);
            ASSERT_NE(id, -1);
            shmid_ds info{};
            ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0);
            EXPECT_EQ(info.shm_nattch, 0u) << "the segment must not even be attached";
            shmctl(id, IPC_RMID, nullptr);
        }
        const int lock = semget(kExchangeKey, 0, 0);
        if (lock != -1) {
            semctl(lock, 0, IPC_RMID);
        }
    }
}

// A capture process of root's that starts first makes the segment, mode
// 0600: an upflowd of another user cannot even open it. It says whose it is
// and what to do, rather than a bare "Permission denied".
TEST_F(UpflowdInNamespace, ARootSegmentMadeFirstTellsAnUpflowdOfAnotherUserWhatToDo) {
    constexpr uid_t kNobody = 65534;
    const int id = shmget(kExchangeKey, UPFLOW_EXCHANGE_SIZE, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_NE(id, -1);
    ProgramRun run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ProgramPath("upflowd")});
    EXPECT_EQ(run.WaitExit(kEventTimeout), 1);
    EXPECT_EQ(run.Out(), "");
    for (const char* says :
         {"upflowd: the frame-exchange segment under key 987654321 (0x3ADE68B1) belongs to uid 0 (created by uid 0) "
          "with mode 0600, which uid 65534 may not open; it must belong to uid 65534 or root",
          "Two ways out: remove it (ipcrm -M 0x3ADE68B1) and start upflowd first",
          "or let the capture process make it as uid 65534 with mode 0600"}) {
        EXPECT_NE(run.Err().find(says), std::string::npos) << run.Err();
    }
    EXPECT_EQ(run.Err().find("Permission denied"), std::string::npos) << run.Err();
    // The way out as root: hand the segment to upflowd's user.
    shmid_ds info{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0);
    info.shm_perm.uid = kNobody;
    ASSERT_EQ(shmctl(id, IPC_SET, &info), 0);
    ProgramRun served({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ProgramPath("upflowd")});
    EXPECT_TRUE(WaitFor([&] { return served.Out().find("shm success!") != std::string::npos; }, kEventTimeout))
        << served.Err();
    shmctl(id, IPC_RMID, nullptr);
}

TEST_F(UpflowdInNamespace, LockLeftRaisedByAProcessThatIsGoneDoesNotBlockTheStart) {
    const int lock = semget(kExchangeKey, 1, IPC_CREAT | 0600);
    ASSERT_NE(lock, -1);
    // Raised without SEM_UNDO by a process that then ends: nobody lowers it.
    const pid_t pid = fork();
    if (pid == 0) {
        sembuf raise{0, 1, 0};
        _exit(semop(lock, &raise, 1) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(semctl(lock, 0, GETVAL), 1);

    FrameExchange* fx = CreateExchange();
    ASSERT_NE(fx, nullptr);
    std::unique_ptr<ProgramRun> daemon = StartOn(fx);
    EXPECT_TRUE(daemon->Running()) << daemon->Err();
    // And the fresh lock it holds keeps a second one out.
    ProgramRun second({ProgramPath("upflowd")});
    EXPECT_EQ(second.WaitExit(kEventTimeout), 1);
    EXPECT_NE(second.Err().find("another upflowd (process " + std::to_string(daemon->pid())), std::string::npos)
        << second.Err();
}

TEST_F(UpflowdInNamespace, RemovedLockEndsItWithinTwoSeconds) {
    FrameExchange* fx = CreateExchange();
    ASSERT_NE(fx, nullptr);
    std::unique_ptr<ProgramRun> daemon = StartOn(fx);
    const int lock = semget(kExchangeKey, 0, 0);
    ASSERT_NE(lock, -1);
    ASSERT_EQ(semctl(lock, 0, IPC_RMID), 0);
    const auto removed = std::chrono::steady_clock::now();
    const std::optional<int> status = daemon->WaitExit(kEventTimeout);
    ASSERT_TRUE(status.has_value()) << "upflowd served on without its lock";
    EXPECT_NE(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - removed, std::chrono::seconds(2));
    EXPECT_NE(daemon->Err().find("upflowd: the consumer lock was removed while in use"), std::string::npos)
        << daemon->Err();
}

// A frame the fill hook can tell apart from its neighbours, with motion in it.
void FillNoise(uint8_t* frame, int64_t index, void*) {
    std::mt19937 random(static_cast<uint32_t>(index));
    for (int32_t i = 0; i < UPFLOW_FRAME_BYTES; ++i) {
        frame[i] = static_cast<uint8_t>(random() & 0x3F);
    }
}

// The frame numbers of upflow-feed's "frame" lines, in output order.
std::vector<int64_t> FrameLines(const std::string& out) {
    static const std::string key = "\"type\":\"frame\",\"frame\":";
    std::vector<int64_t> frames;
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + key.size())) {
        frames.push_back(std::strtoll(out.c_str() + at + key.size(), nullptr, 10));
    }
    return frames;
}

std::vector<int64_t> ZeroTo(int64_t n) {
    std::vector<int64_t> all(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) all[static_cast<size_t>(i)] = i;
    return all;
}

// Waits until a slot byte reads `state` (polled without sleeping: a frame in
// work may hold it for a millisecond only), then sends `signal` to `run`.
bool SignalWhenASlotIs(const FrameExchange* fx, uint8_t state, ProgramRun& run, int signal) {
    const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (int32_t k = 0; k < kSlotCount; ++k) {
            if (LoadSlotState(fx, k) == state) {
                run.Signal(signal);
                return true;
            }
        }
        sched_yield();
    }
    return false;
}

// Kills upflowd while it works on a frame, so that a slot byte still reads
// busy once it has gone, and starts its successor in `daemon`. A kill sent
// while the byte read busy can land after the frame is through (a native frame
// may take a fraction of a millisecond); then the successor is killed the same
// way once it works, up to a limit. `kills` counts the kills made; false when
// none landed mid-frame.
bool KillMidFrame(const FrameExchange* fx, std::unique_ptr<ProgramRun>& daemon, int& kills) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (!SignalWhenASlotIs(fx, kSlotBusy, *daemon, SIGKILL) || !daemon->WaitExit(kEventTimeout).has_value()) {
            return false;
        }
        ++kills;
        bool busy = false;
        for (int32_t k = 0; k < kSlotCount; ++k) {
            busy = busy || LoadSlotState(fx, k) == kSlotBusy;
        }
        daemon = std::make_unique<ProgramRun>(std::vector<std::string>{ProgramPath("upflowd")});
        if (busy) {
            return true;
        }
    }
    return false;
}

bool AnySlotIs(const FrameExchange* fx, uint8_t state) {
    for (int32_t k = 0; k < kSlotCount; ++k) {
        if (LoadSlotState(fx, k) == state) {
            return true;
        }
    }
    return false;
}

// Whether process `pid` stands stopped (a SIGSTOP has taken effect).
bool Stopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t name = text.rfind(')');
    return name != std::string::npos && name + 2 < text.size() && (text[name + 2] == 'T' || text[name + 2] == 't');
}

// KillMidFrame for a producer in this process, which lets frames out as
// `look` says (it runs before every look at the bytes). A kill sent on seeing
// a busy byte can land after the frame is through, so upflowd is first
// stopped, the bytes are read while it stands still, and it is killed only
// if one still reads busy; otherwise it goes on and the next busy byte is
// tried. `kills` counts the kills made (0 or 1); false when none landed
// mid-frame within the event timeout.
bool StopAndKillMidFrame(const FrameExchange* fx, std::unique_ptr<ProgramRun>& daemon, int& kills,
                         const std::function<void()>& look) {
    const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (look) {
            look();
        }
        if (!AnySlotIs(fx, kSlotBusy)) {
            sched_yield();
            continue;
        }
        daemon->Signal(SIGSTOP);
        const bool stopped = WaitFor([&] { return Stopped(daemon->pid()); }, kEventTimeout);
        if (stopped && AnySlotIs(fx, kSlotBusy)) {
            daemon->Signal(SIGKILL);
            if (!daemon->WaitExit(kEventTimeout).has_value()) {
                return false;
            }
            ++kills;
            daemon = std::make_unique<ProgramRun>(std::vector<std::string>{ProgramPath("upflowd")});
            return true;
        }
        daemon->Signal(SIGCONT);
    }
    return false;
}

// A whole feed run renders and processes every frame; under qemu-arm on a
// busy machine that is about a second a frame, so its end gets a limit of
// its own: a hang still fails, a slow run does not.
constexpr std::chrono::minutes kWholeRunTimeout{5};

std::vector<std::string> Feed(std::vector<std::string> args) {
    args.insert(args.begin(), {ProgramPath("upflow-feed"), "--no-progress", "--timeout", "60"});
    return args;
}

TEST_F(UpflowdInNamespace, CaptureSideKilledMidFrameLeavesUpflowdServingTheNext) {
    FrameExchange* fx = CreateExchange();
    ASSERT_NE(fx, nullptr);
    std::unique_ptr<ProgramRun> daemon = StartOn(fx);
    {
        ProgramRun feed(Feed({"--scene", "noise", "--frames", "100000"}));
        ASSERT_TRUE(WaitFor([&] { return FrameLines(feed.Out()).size() >= 10; }, kWholeRunTimeout)) << feed.Err();
        // Killed with a frame offered and not yet handed back.
        ASSERT_TRUE(SignalWhenASlotIs(fx, kSlotReady, feed, SIGKILL));
        ASSERT_EQ(feed.WaitExit(kEventTimeout), 128 + SIGKILL);
    }
    ProgramRun next(Feed({"--scene", "rising", "--frames", "40"}));
    ASSERT_EQ(next.WaitExit(kWholeRunTimeout), 0) << next.Err();
    EXPECT_EQ(FrameLines(next.Out()), ZeroTo(40));
    EXPECT_TRUE(daemon->Running()) << daemon->Err();
}

TEST_F(UpflowdInNamespace, KilledMidFrameAndRestartedWhileTheFeedGoesOn) {
    FrameExchange* fx = CreateExchange();
    ASSERT_NE(fx, nullptr);
    std::unique_ptr<ProgramRun> daemon = StartOn(fx);
    // Paced, and long enough to outlast any number of tries at a kill in the
    // middle of a frame, however late this thread gets the CPU on a busy
    // machine; it is stopped once it went on well past the kill.
    ProgramRun feed(Feed({"--scene", "noise", "--frames", "100000", "--fps", "40"}));
    ASSERT_TRUE(WaitFor([&] { return FrameLines(feed.Out()).size() >= 20; }, kWholeRunTimeout)) << feed.Err();
    int kills = 0;
    ASSERT_TRUE(KillMidFrame(fx, daemon, kills)) << "upflowd was not killed in the middle of a frame";
    const size_t atKill = FrameLines(feed.Out()).size();
    ASSERT_TRUE(WaitFor([&] { return FrameLines(feed.Out()).size() >= atKill + 20; }, kWholeRunTimeout))
        << feed.Err() << "\nsuccessor: " << daemon->Err();
    feed.Signal(SIGTERM);
    ASSERT_EQ(feed.WaitExit(kEventTimeout), 130) << feed.Err();
    const std::vector<int64_t> lines = FrameLines(feed.Out());
    EXPECT_EQ(lines, ZeroTo(static_cast<int64_t>(lines.size()))) << "every frame handed back once, in order";
    EXPECT_NE(feed.Err().find("upflowd restarted; frame "), std::string::npos) << feed.Err();
    EXPECT_TRUE(daemon->Running()) << daemon->Err();
}

TEST_F(UpflowdInNamespace, KilledMidFrameAndRestartedWhileSixFramesAreInFlight) {
    FrameExchange* fx = CreateExchange();
    ASSERT_NE(fx, nullptr);
    std::unique_ptr<ProgramRun> daemon = StartOn(fx);
    // Frames enough that the killer, however late a loaded machine lets it
    // look, still finds upflowd busy on one of them; a noise frame is cheap.
    constexpr int64_t kFrames = 600;

    struct Shared {
        std::atomic<int64_t> done{0};
        std::atomic<int64_t> released{30};  // frames below this may be offered
    } shared;
    std::atomic<int64_t>& done = shared.done;
    std::atomic<bool> killedBusy{false};
    int kills = 0;
    std::thread killer([&] {
        if (WaitFor([&] { return done.load() >= 20; }, kEventTimeout)) {
            // From frame 30 on the killer lets frames out, six ahead of the
            // last one finished, each time it looks at the slots: on a busy
            // machine its thread may be held back for long, and the frames
            // left could otherwise all be through before it looks.
            killedBusy = StopAndKillMidFrame(fx, daemon, kills, [&] { shared.released = shared.done + kSlotCount; });
        }
        shared.released = INT64_MAX;
    });

    ProducerHooks hooks;
    hooks.fill = [](uint8_t* slot, int64_t index, void* user) {
        Shared& s = *static_cast<Shared*>(user);
        WaitFor([&] { return index < s.released.load(); }, kEventTimeout);
        FillNoise(slot, index, nullptr);
    };
    hooks.done = [](const ResultBlock&, int64_t, void* user) { static_cast<Shared*>(user)->done.fetch_add(1); };
    hooks.user = &shared;
    ProducerRun run;
    ProducerSession session;
    const ProducerEnd end = Produce(fx, kFrames, kSlotCount, hooks, run, session);
    killer.join();
    EXPECT_TRUE(killedBusy) << "upflowd was not killed in the middle of a frame";
    ASSERT_EQ(end, ProducerEnd::kDone);
    EXPECT_EQ(session.done, kFrames);
    EXPECT_EQ(done.load(), kFrames);
    EXPECT_GE(run.restarts, 1);
    EXPECT_LE(run.restarts, kills);
    EXPECT_GE(run.framesResent, 1) << "the frame in work when upflowd died must be offered again";
    EXPECT_TRUE(daemon->Running()) << daemon->Err();
}

TEST_F(UpflowdInNamespace, FramesOfferedFasterThanProcessedAreAllServedInOrder) {
    FrameExchange* fx = CreateExchange();
    ASSERT_NE(fx, nullptr);
    fx->holdSeconds = 255;  // the wall clock of upflowd cannot matter
    fx->sensitivity = 8;
    std::unique_ptr<ProgramRun> daemon = StartOn(fx);

    scene::SceneSpec plan;
    ASSERT_TRUE(scene::BuiltinScene("rising", plan));
    // Rendered beforehand: a copy is all the producer does per frame, far
    // quicker than upflowd's work on it.
    std::vector<uint8_t> frames(static_cast<size_t>(plan.frameCount) * UPFLOW_FRAME_BYTES);
    for (int32_t i = 0; i < plan.frameCount; ++i) {
        scene::RenderFrame(plan, i, &frames[static_cast<size_t>(i) * UPFLOW_FRAME_BYTES]);
    }
    struct Feeding {
        const uint8_t* frames;
    } feeding{frames.data()};
    ProducerHooks hooks;
    hooks.fill = [](uint8_t* slot, int64_t index, void* user) {
        std::memcpy(slot, static_cast<Feeding*>(user)->frames + index * UPFLOW_FRAME_BYTES, UPFLOW_FRAME_BYTES);
    };
    hooks.user = &feeding;
    // upflowd is held until the producer has offered a whole ring of frames,
    // so that it meets them all waiting whatever the machine schedules; a
    // producer that merely copies is not reliably ahead on a busy machine.
    ASSERT_EQ(kill(daemon->pid(), SIGSTOP), 0);
    ASSERT_TRUE(WaitFor([&] { return Stopped(daemon->pid()); }, kEventTimeout));
    std::atomic<bool> ringReady{false};
    std::thread release([&] {
        ringReady = WaitFor(
            [&] {
                for (int32_t k = 0; k < kSlotCount; ++k) {
                    if (LoadSlotState(fx, k) != kSlotReady) {
                        return false;
                    }
                }
                return true;
            },
            kEventTimeout);
        kill(daemon->pid(), SIGCONT);
    });
    ProducerRun run;
    ProducerSession session;
    const ProducerEnd end = Produce(fx, plan.frameCount, kSlotCount, hooks, run, session);
    release.join();
    ASSERT_TRUE(ringReady) << "the producer did not fill the ring while upflowd was held";
    ASSERT_EQ(end, ProducerEnd::kDone);
    EXPECT_EQ(session.done, plan.frameCount);

    // Had upflowd skipped or repeated a frame, its tracking would not end
    // where the same frames end in process.
    static PipelineContext context;
    InitPipeline(context);
    ResultBlock expected{};
    for (int32_t i = 0; i < plan.frameCount; ++i) {
        ProcessFrame(&frames[static_cast<size_t>(i) * UPFLOW_FRAME_BYTES], context, &expected, 255, 8,
                     fx->zones, 0);
    }
    ASSERT_GT(expected.resultCount, 0) << "the scene must publish something to compare";
    ASSERT_EQ(fx->resultBlock.resultCount, expected.resultCount);
    EXPECT_EQ(0, std::memcmp(fx->resultBlock.results, expected.results,
                             sizeof(ObjectRect) * static_cast<size_t>(expected.resultCount)));
}

}  // namespace
}  // namespace upflow
