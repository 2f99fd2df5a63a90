// The server behind every page upflow serves. It holds the rules that keep a
// camera's web view safe whatever the program: fixed routes only (nothing in
// a request names a file or a path), HTTP Basic checked in constant time
// before any route runs, TLS when configured, and a bounded number of open
// streams, so that viewers cannot use up the threads or the memory of the
// device. A connection has kHeadSeconds to send each request's head (the TLS
// handshake included), and one that is waiting for a head gives its worker up
// as soon as a new connection has none: clients that connect and trickle, or
// say nothing, cannot hold the server. Handlers run on the server's threads,
// never on the program's.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "web/http_options.h"
#include "web/page_asset.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace upflow::tools {

struct ConnectionGuard;

class WebServer {
public:
    // Seconds a connection has for the head of each request, from its
    // accept or the end of its previous response.
    static constexpr double kHeadSeconds = 10.0;

    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // `maxStreams`: responses that stay open (MJPEG, Server-Sent Events) at
    // once; one more is answered 503. Short requests keep threads of their own.
    WebServer(HttpConfig config, int maxStreams);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Answers GET (and HEAD) on exactly `path`.
    void Get(const std::string& path, Handler handler);
    // One route for PREFIX + a number + SUFFIX ("/api/frame/", ".jpg"): the
    // number's decimal digits, and nothing else, go to `handler`, which
    // checks its range; any other path finds no route.
    using NumberedHandler =
        std::function<void(const std::string& digits, const httplib::Request&, httplib::Response&)>;
    void GetNumbered(const std::string& prefix, const std::string& suffix, NumberedHandler handler);
    // The same for a name of letters, digits, '.', '-' and '_' (an event id),
    // at most 128 of them.
    void GetNamed(const std::string& prefix, const std::string& suffix, NumberedHandler handler);
    // Answers POST on exactly `path` (with an empty or small body: requests
    // of more than a few kilobytes are refused). Only a program that adds
    // such a route accepts POST at all.
    void Post(const std::string& path, Handler handler);
    // Adds a route for each of the page files built into the program.
    void ServeAssets(std::span<const PageAsset> assets);

    // Binds and starts serving in the background. Throws ToolError when the
    // address cannot be bound or the certificate cannot be loaded.
    void Start();
    void Stop();
    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

    int port() const { return port_; }
    // "http://127.0.0.1:8080/", as the program announces it.
    std::string url() const;

    // One open stream. A handler takes one before it answers with a stream,
    // and keeps it inside the stream's provider (and so for as long as the
    // response is being sent).
    class StreamPlace {
    public:
        explicit StreamPlace(std::atomic<int>& open) : open_(&open) {}
        ~StreamPlace() { open_->fetch_sub(1, std::memory_order_relaxed); }

    private:
        std::atomic<int>* open_;
    };
    // Null when `maxStreams` are open; the caller then answers 503.
    std::shared_ptr<StreamPlace> TakeStreamPlace();
    int openStreams() const { return openStreams_.load(std::memory_order_relaxed); }

private:
    bool Authorized(const httplib::Request& request) const;

    HttpConfig config_;
    int maxStreams_;
    std::vector<std::string> expectedAuthorizations_;  // "Basic base64(user:password)"
    std::unique_ptr<httplib::Server> server_;
    std::shared_ptr<ConnectionGuard> guard_;
    std::thread thread_;
    std::thread guardThread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> openStreams_{0};
    bool posts_ = false;  // a POST route exists
    int port_ = 0;
};

}  // namespace upflow::tools
