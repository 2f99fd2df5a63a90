#include "web/http_server.h"

#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/tool_error.h"

namespace upflow::tools {

using Clock = std::chrono::steady_clock;

// What the server's threads know of its connections, by peer (address and
// port): which are inside a handler (their head was read) and since when each
// other one has waited for a head; and how many accepted connections wait
// for a worker. Its thread looks at the open connections a few times a
// second and shuts down (never closes: the worker owns the descriptor) those
// whose head is late, and, while new connections wait for a worker, the ones
// that have waited longest for a head.
struct ConnectionGuard {
    struct Peer {
        Clock::time_point waitingSince;
        bool inHandler = false;
        bool shut = false;
    };

    // A connection waits at least this long before it is made to give up
    // its worker to a newer one.
    static constexpr auto kYieldAfter = std::chrono::milliseconds(250);
    static constexpr auto kLook = std::chrono::milliseconds(200);

    std::mutex mutex;
    std::condition_variable wake;
    std::map<std::string, Peer> peers;
    size_t waitingJobs = 0;  // accepted connections no worker has taken yet
    size_t idleWorkers = 0;
    size_t workers = 0;
    bool pressure = false;   // a new connection found no idle worker
    bool draining = false;   // the server stops: every connection waiting for a head goes
    bool drainNow = false;   // look at once, the first time
    bool stop = false;
    int port = 0;
    Clock::duration headLimit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(WebServer::kHeadSeconds));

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
    void JobsChanged(size_t waiting, size_t idle) {
        waitingJobs = waiting;
        idleWorkers = idle;
        if (waitingJobs > idleWorkers) {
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

    void Run() {
        std::unique_lock lock(mutex);
        while (!stop) {
            wake.wait_for(lock, kLook, [this] { return stop || pressure || drainNow; });
            if (stop) {
                return;
            }
            pressure = false;
            drainNow = false;
            if (idleWorkers == workers && waitingJobs == 0) {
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
                Peer peer = known != peers.end() ? known->second : Peer{now, false, false};
                live.emplace(key, peer);
            }
            peers.swap(live);  // peers no longer connected are forgotten
            std::vector<std::pair<Clock::time_point, std::string>> waiting;
            std::vector<std::string> victims;
            for (auto& [key, peer] : peers) {
                if (peer.inHandler || peer.shut) {
                    continue;
                }
                if (draining || now - peer.waitingSince >= headLimit) {
                    victims.push_back(key);
                } else if (now - peer.waitingSince >= kYieldAfter) {
                    waiting.emplace_back(peer.waitingSince, key);
                }
            }
            // New connections that wait for a worker take those of the
            // connections that have waited longest for a head.
            size_t shortOf = waitingJobs > idleWorkers ? waitingJobs - idleWorkers : 0;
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
            for (const std::string& key : victims) {
                peers[key].shut = true;
            }
            lock.unlock();
            for (const auto& [fd, key] : connections) {
                // Looked at again: the descriptor may have been closed and
                // reused since the list was made.
                if (std::find(victims.begin(), victims.end(), key) != victims.end() && PeerOf(fd) == key) {
                    ::shutdown(fd, SHUT_RDWR);
                }
            }
            lock.lock();
        }
    }
};

namespace {

// The server's workers: httplib's pool, telling the guard how many are idle
// and how many connections wait for one.
class WorkerPool final : public httplib::TaskQueue {
public:
    WorkerPool(size_t threads, std::shared_ptr<ConnectionGuard> guard) : guard_(std::move(guard)) {
        {
            std::lock_guard lock(guard_->mutex);
            guard_->workers = threads;
        }
        for (size_t i = 0; i < threads; ++i) {
            workers_.emplace_back([this] { Work(); });
        }
    }

    void enqueue(std::function<void()> job) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            Tell();
        }
        ready_.notify_one();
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
        std::lock_guard lock(guard_->mutex);
        guard_->JobsChanged(jobs_.size(), idle_);
    }

    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                Tell();
                ready_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
                --idle_;
                if (jobs_.empty()) {
                    Tell();
                    return;  // shut down, and nothing left to serve
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
                Tell();
            }
            job();
        }
    }

    std::shared_ptr<ConnectionGuard> guard_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    size_t idle_ = 0;
    bool shutdown_ = false;
    std::vector<std::thread> workers_;
};

// The characters of a route; anything else would need escaping in the
// server's pattern, and no route needs it.
bool PlainRoute(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        return false;
    }
    for (char c : path) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

std::string RoutePattern(const std::string& path) {
    std::string pattern;
    for (char c : path) {
        if (c == '.') {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

}  // namespace

WebServer::WebServer(HttpConfig config, int maxStreams)
    : config_(std::move(config)), maxStreams_(maxStreams), guard_(std::make_shared<ConnectionGuard>()) {
    for (const HttpUser& user : config_.users) {
        expectedAuthorizations_.push_back(
            httplib::make_basic_authentication_header(user.name, user.password).second);
    }
    if (config_.certFile.empty()) {
        server_ = std::make_unique<httplib::Server>();
    } else {
        auto tls = std::make_unique<httplib::SSLServer>(config_.certFile.c_str(), config_.keyFile.c_str());
        if (!tls->is_valid()) {
            throw ToolError(fmt::format("--http-cert/--http-key: cannot load the certificate '{}' with the key "
                                        "'{}' (PEM files that belong together)",
                                        config_.certFile, config_.keyFile));
        }
        server_ = std::move(tls);
    }
    // Streams hold a thread each while open; a few more serve everything else.
    constexpr int kShortRequestThreads = 4;
    const size_t threads = static_cast<size_t>(maxStreams_ + kShortRequestThreads);
    server_->new_task_queue = [threads, guard = guard_] { return new WorkerPool(threads, guard); };
    server_->set_keep_alive_timeout(2);
    server_->set_read_timeout(5, 0);
    // A viewer that takes no data for this long is dropped; until then it only
    // holds its own thread (the others go on).
    server_->set_write_timeout(5, 0);
    server_->set_payload_max_length(4096);  // no route takes a body
    server_->set_logger([guard = guard_](const httplib::Request& request, const httplib::Response&) {
        guard->Answered(request);
    });
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        guard_->HeadRead(request);
        if (request.method != "GET" && request.method != "HEAD") {
            response.status = 405;
            response.set_header("Allow", "GET, HEAD");
            response.set_content("only GET and HEAD are served\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!Authorized(request)) {
            response.status = 401;
            response.set_header("WWW-Authenticate", "Basic realm=\"upflow\", charset=\"UTF-8\"");
            response.set_content("credentials needed\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        response.set_header("X-Content-Type-Options", "nosniff");
        response.set_header("Cache-Control", "no-store");
        response.set_header("Content-Security-Policy",
                            "default-src 'self'; img-src 'self' blob:; frame-ancestors 'none'");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty()) {
            response.set_content(fmt::format("error {}\n", response.status), "text/plain");
        }
    });
    server_->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        response.status = 500;
        response.set_content("internal error\n", "text/plain");
    });
}

WebServer::~WebServer() { Stop(); }

bool WebServer::Authorized(const httplib::Request& request) const {
    if (expectedAuthorizations_.empty()) {
        return true;
    }
    const std::string given = request.get_header_value("Authorization");
    bool match = false;
    for (const std::string& expected : expectedAuthorizations_) {
        match = EqualInConstantTime(given, expected) || match;  // every user is compared
    }
    return match;
}

void WebServer::Get(const std::string& path, Handler handler) {
    if (!PlainRoute(path)) {
        throw ToolError(fmt::format("web server: route '{}' has characters no route uses", path));
    }
    server_->Get(RoutePattern(path), std::move(handler));
}

void WebServer::GetNumbered(const std::string& prefix, const std::string& suffix, NumberedHandler handler) {
    if (!PlainRoute(prefix) || !(suffix.empty() || PlainRoute("/" + suffix))) {
        throw ToolError(fmt::format("web server: route '{}N{}' has characters no route uses", prefix, suffix));
    }
    server_->Get(RoutePattern(prefix) + "([0-9]+)" + RoutePattern(suffix),
                 [handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
                     handler(request.matches[1].str(), request, response);
                 });
}

void WebServer::ServeAssets(std::span<const PageAsset> assets) {
    for (const PageAsset& asset : assets) {
        Get(asset.route, [asset](const httplib::Request&, httplib::Response& response) {
            response.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.contentType);
        });
    }
}

std::shared_ptr<WebServer::StreamPlace> WebServer::TakeStreamPlace() {
    int open = openStreams_.load(std::memory_order_relaxed);
    do {
        if (open >= maxStreams_ || stopping()) {
            return nullptr;
        }
    } while (!openStreams_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
    return std::make_shared<StreamPlace>(openStreams_);
}

void WebServer::Start() {
    bool bound = false;
    if (config_.port == 0) {
        port_ = server_->bind_to_any_port(config_.host);
        bound = port_ > 0;
    } else {
        bound = server_->bind_to_port(config_.host, config_.port);
        port_ = config_.port;
    }
    if (!bound) {
        throw ToolError(fmt::format("--http: cannot listen on {}:{}: {}", config_.host, config_.port,
                                    ErrnoText(errno)));
    }
    guard_->port = port_;
    guardThread_ = std::thread([guard = guard_] { guard->Run(); });
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void WebServer::Stop() {
    stopping_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) {
        {
            std::lock_guard lock(guard_->mutex);
            guard_->draining = true;  // no worker waits out a silent client's read timeout
            guard_->drainNow = true;
            guard_->wake.notify_all();
        }
        server_->stop();
        thread_.join();
    }
    if (guardThread_.joinable()) {
        {
            std::lock_guard lock(guard_->mutex);
            guard_->stop = true;
            guard_->wake.notify_all();
        }
        guardThread_.join();
    }
}

std::string WebServer::url() const {
    const std::string host = config_.host.find(':') != std::string::npos ? "[" + config_.host + "]" : config_.host;
    return fmt::format("{}://{}:{}/", config_.certFile.empty() ? "http" : "https", host, port_);
}

}  // namespace upflow::tools
