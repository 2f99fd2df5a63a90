// The guard of a cpp-httplib server's connections, shared by the servers
// of the tools (the live view, the ONVIF device): a pool of workers that
// tells the guard how many are idle and how many accepted connections wait
// for one, and a guard that bounds the time a connection has for each
// request's head and makes connections that only wait for a head give their
// worker up to new ones. A pool may also bound the connections that wait: one
// more is then served on a lane of its own whose requests the server answers
// "busy" at once (WorkerPool::Refusing()).
#pragma once

#include <dirent.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/tool_error.h"

namespace upflow::tools {

// What the server's threads know of its connections, by peer (address and
// port): which are inside a handler (their head was read) and since when each
// other one has waited for a head; and how many accepted connections wait
// for a worker. Its thread looks at the open connections a few times a
// second and shuts down (never closes: the worker owns the descriptor) those
// whose head is late, and, while new connections wait for a worker, the ones
// that have waited longest for a head.
struct ConnectionGuard {
    using Clock = std::chrono::steady_clock;

    struct Peer {
        Clock::time_point waitingSince;
        // When the server last found bytes of this connection it had not
        // read: until a worker reads them the connection waits for the
        // server, not for its client.
        Clock::time_point heard;
        bool inHandler = false;
        bool shut = false;
    };

    // A connection waits at least this long before it is made to give up
    // its worker to a newer one.
    static constexpr auto kYieldAfter = std::chrono::milliseconds(250);
    static constexpr auto kLook = std::chrono::milliseconds(200);
    // Seconds a connection has for the head of each request, from its
    // accept or the end of its previous response.
    static constexpr double kHeadSeconds = 10.0;

    std::mutex mutex;
    std::condition_variable wake;
    std::map<std::string, Peer> peers;
    size_t shortOfWorkers = 0;  // accepted connections that wait, beyond the idle workers
    bool quiet = true;          // every worker idle, no connection waiting
    bool pressure = false;   // a new connection found no idle worker
    bool draining = false;   // the server stops: every connection waiting for a head goes
    bool drainNow = false;   // look at once, the first time
    bool stop = false;
    int port = 0;
    Clock::duration headLimit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(kHeadSeconds));

    static std::string Key(const std::string& address, int port) { return address + " " + std::to_string(port); }

    void HeadRead(const httplib::Request& request) {
        std::lock_guard lock(mutex);
        Peer& peer = peers[Key(request.remote_addr, request.remote_port)];
        peer.inHandler = true;
    }
    void Answered(const httplib::Request& request) {
        std::lock_guard lock(mutex);
        Peer& peer = peers[Key(request.remote_addr, request.remote_port)];
        peer.inHandler = false;
        peer.waitingSince = Clock::now();  // the next request's head is awaited from now
    }
    // Mutex held.
    void JobsChanged(size_t shortOf, bool allIdle) {
        shortOfWorkers = shortOf;
        quiet = allIdle;
        if (shortOfWorkers > 0) {
            pressure = true;
            wake.notify_all();
        }
    }

    // The accepted connections of the server now: descriptor and peer key.
    std::vector<std::pair<int, std::string>> Connections() const {
        std::vector<std::pair<int, std::string>> found;
        DIR* folder = opendir("/proc/self/fd");
        if (folder == nullptr) {
            return found;
        }
        while (const dirent* entry = readdir(folder)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || fd == dirfd(folder)) {
                continue;
            }
            std::string key = PeerOf(static_cast<int>(fd));
            if (!key.empty()) {
                found.emplace_back(static_cast<int>(fd), std::move(key));
            }
        }
        closedir(folder);
        return found;
    }

    // Whether `fd` holds received bytes that no worker has read yet.
    static bool Unread(int fd) {
        int pending = 0;
        return ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
    }

    // The peer key of `fd` when it is a connection accepted on the server's
    // port, else empty. The same text as httplib gives the request.
    std::string PeerOf(int fd) const {
        struct stat info {};
        if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
            return {};
        }
        sockaddr_storage local{};
        socklen_t length = sizeof(local);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            return {};
        }
        int localPort = -1;
        if (local.ss_family == AF_INET) {
            localPort = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
        } else if (local.ss_family == AF_INET6) {
            localPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
        }
        if (localPort != port) {
            return {};
        }
        sockaddr_storage remote{};
        length = sizeof(remote);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0) {
            return {};  // the listening socket
        }
        char host[NI_MAXHOST];
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&remote), length, host, sizeof(host), nullptr, 0,
                        NI_NUMERICHOST) != 0) {
            return {};
        }
        const int remotePort = remote.ss_family == AF_INET
                                   ? ntohs(reinterpret_cast<const sockaddr_in*>(&remote)->sin_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in6*>(&remote)->sin6_port);
        return Key(host, remotePort);
    }

    // The server stops: every connection waiting for a head goes at once,
    // so no worker waits out a silent client's read timeout.
    void Drain() {
        std::lock_guard lock(mutex);
        draining = true;
        drainNow = true;
        wake.notify_all();
    }
    void Halt() {
        std::lock_guard lock(mutex);
        stop = true;
        wake.notify_all();
    }

    void Run() {
        std::unique_lock lock(mutex);
        while (!stop) {
            wake.wait_for(lock, kLook, [this] { return stop || pressure || drainNow; });
            if (stop) {
                return;
            }
            pressure = false;
            drainNow = false;
            if (quiet) {
                peers.clear();  // no connection is served or waits: nothing to look at
                continue;
            }
            lock.unlock();
            const std::vector<std::pair<int, std::string>> connections = Connections();
            lock.lock();
            const Clock::time_point now = Clock::now();
            std::map<std::string, Peer> live;
            for (const auto& [fd, key] : connections) {
                const auto known = peers.find(key);
                Peer peer = known != peers.end() ? known->second : Peer{now, now, false, false};
                if (Unread(fd)) {
                    peer.heard = now;
                }
                live.emplace(key, peer);
            }
            peers.swap(live);  // peers no longer connected are forgotten
            std::vector<std::pair<Clock::time_point, std::string>> waiting;
            std::vector<std::string> victims;
            for (auto& [key, peer] : peers) {
                if (peer.inHandler || peer.shut || peer.heard == now) {
                    continue;  // served, already cut, or its request not read yet
                }
                if (draining || now - peer.waitingSince >= headLimit) {
                    victims.push_back(key);
                } else if (now - std::max(peer.waitingSince, peer.heard) >= kYieldAfter) {
                    waiting.emplace_back(peer.waitingSince, key);
                }
            }
            // New connections that wait for a worker take those of the
            // connections that have waited longest for a head.
            size_t shortOf = shortOfWorkers;
            for (const auto& [key, peer] : peers) {
                if (peer.shut && !peer.inHandler && shortOf > 0) {
                    --shortOf;  // already giving its worker back
                }
            }
            shortOf = shortOf > victims.size() ? shortOf - victims.size() : 0;
            std::sort(waiting.begin(), waiting.end());
            for (size_t i = 0; i < waiting.size() && i < shortOf; ++i) {
                victims.push_back(waiting[i].second);
            }
            // Cut under the lock, each looked at again: its head may have
            // been read since the list was made (HeadRead waits for the
            // lock, so it comes wholly before or after), and the descriptor
            // may have been closed and reused.
            for (const auto& [fd, key] : connections) {
                if (std::find(victims.begin(), victims.end(), key) == victims.end()) {
                    continue;
                }
                Peer& peer = peers[key];
                if (!peer.inHandler && !Unread(fd) && PeerOf(fd) == key) {
                    peer.shut = true;
                    ::shutdown(fd, SHUT_RDWR);
                }
            }
        }
    }
};

// The server's workers: httplib's pool, telling the guard how many are idle
// and how many connections wait for one. With `maxWaiting` > 0, a connection
// that finds that many waiting already goes to the refusal lane, one thread
// whose requests the server answers "busy" (and closes), so that the number
// of connections waiting for a worker stays bounded and each extra one hears
// why it is not served.
class WorkerPool final : public httplib::TaskQueue {
public:
    WorkerPool(size_t threads, std::shared_ptr<ConnectionGuard> guard, size_t maxWaiting = 0)
        : guard_(std::move(guard)), threads_(threads), maxWaiting_(maxWaiting), refuserBusy_(maxWaiting > 0 ? 1 : 0) {
        for (size_t i = 0; i < threads; ++i) {
            workers_.emplace_back([this] { Work(jobs_, false); });
        }
        if (maxWaiting_ > 0) {
            workers_.emplace_back([this] { Work(refusals_, true); });
        }
    }

    // Whether this thread is the refusal lane: its requests are answered busy.
    static bool Refusing() { return refusing_; }

    void enqueue(std::function<void()> job) override {
        {
            std::lock_guard lock(mutex_);
            const bool over = maxWaiting_ > 0 && jobs_.size() >= maxWaiting_;
            (over ? refusals_ : jobs_).push_back(std::move(job));
            Tell();
        }
        ready_.notify_all();
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            shutdown_ = true;
        }
        ready_.notify_all();
        for (std::thread& worker : workers_) {
            worker.join();
        }
    }

private:
    // Mutex held.
    void Tell() {
        const auto beyond = [](size_t waiting, size_t idle) { return waiting > idle ? waiting - idle : 0; };
        const size_t refuserIdle = maxWaiting_ > 0 ? 1 - refuserBusy_ : 0;
        std::lock_guard lock(guard_->mutex);
        guard_->JobsChanged(beyond(jobs_.size(), idle_) + beyond(refusals_.size(), refuserIdle),
                            jobs_.empty() && refusals_.empty() && idle_ == threads_ && refuserBusy_ == 0);
    }

    void Work(std::deque<std::function<void()>>& jobs, bool refusing) {
        refusing_ = refusing;
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                if (refusing) {
                    refuserBusy_ = 0;
                } else {
                    ++idle_;
                }
                Tell();
                ready_.wait(lock, [this, &jobs] { return shutdown_ || !jobs.empty(); });
                if (refusing) {
                    refuserBusy_ = 1;
                } else {
                    --idle_;
                }
                if (jobs.empty()) {
                    Tell();
                    return;  // shut down, and nothing left to serve
                }
                job = std::move(jobs.front());
                jobs.pop_front();
                Tell();
            }
            job();
        }
    }

    static inline thread_local bool refusing_ = false;
    std::shared_ptr<ConnectionGuard> guard_;
    size_t threads_;
    size_t maxWaiting_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::deque<std::function<void()>> refusals_;
    size_t idle_ = 0;         // idle workers (the refusal lane apart)
    size_t refuserBusy_;      // the refusal lane at work (1 until its thread first waits)
    bool shutdown_ = false;
    std::vector<std::thread> workers_;
};

// Binds `server` to host:port, a free port when port is 0, and returns the
// port it listens on; a refusal names the flag that asked for the address.
inline int BindListener(httplib::Server& server, const std::string& host, int port, const std::string& flag) {
    const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        throw ToolError(fmt::format("{}: cannot listen on {}:{}: {}", flag, host, port, ErrnoText(errno)));
    }
    return bound;
}

}  // namespace upflow::tools
