// The web server against clients that hold connections without finishing a
// request: connected and silent, or sending the head a byte at a time. The
// page must still be answered at once, and a head that never ends must be
// cut off.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "web/connection_guard.h"
#include "web/http_server.h"

namespace upflow::tools::testing {
namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Clients that open connections and then send their heads a byte every
// 300 ms (each byte well inside the server's read timeout), or nothing.
class SlowClients {
public:
    SlowClients(int port, int count, bool trickle) {
        for (int i = 0; i < count; ++i) {
            const int fd = Connect(port);
            EXPECT_GE(fd, 0);
            if (fd >= 0 && trickle) {
                const std::string start = "GET / HTTP/1.1\r\nHost: camera\r\nX-Slow: ";
                send(fd, start.data(), start.size(), MSG_NOSIGNAL);
            }
            fds_.push_back(fd);
        }
        if (trickle) {
            thread_ = std::thread([this] {
                while (!stop_.load()) {
                    for (int fd : fds_) {
                        send(fd, "a", 1, MSG_NOSIGNAL);
                    }
                    for (int i = 0; i < 30 && !stop_.load(); ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                }
            });
        }
    }
    ~SlowClients() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
        for (int fd : fds_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    const std::vector<int>& fds() const { return fds_; }

private:
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// GET / on a connection of its own, as a browser asks; what came back
// within 10 s, up to the server's close.
std::string Get(int port) {
    const int fd = Connect(port);
    if (fd < 0) {
        return "cannot connect";
    }
    const std::string request = "GET / HTTP/1.1\r\nHost: camera\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
    char buffer[4096];
    while (Clock::now() < until) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) != 1) {
            continue;
        }
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            break;
        }
        answer.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return answer;
}

std::unique_ptr<WebServer> StartServer() {
    HttpConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    auto server = std::make_unique<WebServer>(config, /*maxStreams=*/8);
    server->Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("the page\n", "text/plain");
    });
    server->Start();
    return server;
}

TEST(WebServerTest, SlowClientsDoNotHoldUpThePage) {
    struct Case {
        const char* what;
        int clients;
        bool trickle;
    } const kCases[] = {
        {"12 silent connections", 12, false},
        {"12 heads sent a byte at a time", 12, true},
        {"40 heads sent a byte at a time, more than the workers", 40, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::unique_ptr<WebServer> server = StartServer();
        SlowClients slow(server->port(), c.clients, c.trickle);
        // Let them take the workers first: a second of trickling.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const Clock::time_point asked = Clock::now();
        const std::string page = Get(server->port());
        const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
        EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << "no answer: " << page;
        EXPECT_NE(page.find("\r\n\r\nthe page\n"), std::string::npos) << page;
        EXPECT_LT(seconds, 2.0) << "the page took " << seconds << " s";
    }
}

TEST(WebServerTest, AHeadThatNeverEndsIsCutOff) {
    const std::unique_ptr<WebServer> server = StartServer();
    SlowClients slow(server->port(), 1, /*trickle=*/true);
    const int fd = slow.fds()[0];
    const Clock::time_point start = Clock::now();
    // The server closes its side: a read sees the end (or a reset).
    char byte = 0;
    ssize_t got = 1;
    while (got > 0 && Clock::now() - start < std::chrono::seconds(60)) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 1000) == 1) {
            got = recv(fd, &byte, 1, 0);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LE(got, 0) << "still open after " << seconds << " s";
    EXPECT_GE(seconds, WebServer::kHeadSeconds - 0.5);
    EXPECT_LT(seconds, WebServer::kHeadSeconds + 10.0);
}

// A pool that bounds the connections waiting for a worker: with its one
// worker held and one job waiting, the next goes to the refusal lane at once
// (which the server answers busy), and the waiting one still gets a worker.
TEST(WorkerPoolTest, JobsBeyondTheWaitingBoundGoToTheRefusalLane) {
    const auto guard = std::make_shared<ConnectionGuard>();
    WorkerPool pool(1, guard, 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<bool> first, waiting, extra;
    pool.enqueue([&] {
        first.set_value(WorkerPool::Refusing());
        released.wait();
    });
    std::future<bool> firstSeen = first.get_future();
    ASSERT_EQ(firstSeen.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(firstSeen.get());
    pool.enqueue([&] { waiting.set_value(WorkerPool::Refusing()); });
    pool.enqueue([&] { extra.set_value(WorkerPool::Refusing()); });
    std::future<bool> extraSeen = extra.get_future();
    ASSERT_EQ(extraSeen.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the job over the bound waited for the busy worker";
    EXPECT_TRUE(extraSeen.get());
    release.set_value();
    std::future<bool> waitingSeen = waiting.get_future();
    ASSERT_EQ(waitingSeen.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(waitingSeen.get());
    pool.shutdown();
}

}  // namespace
}  // namespace upflow::tools::testing
