/*
 * Builds the HTTP or HTTPS server, registers its routes and runs it on two background threads, one
 * listening and one for the connection guard. A request passes the pre-routing handler, which
 * checks method and then credentials, before the library matches it to a route. The guard is
 * shared with the worker queue and the logger, so it hears when a head was read and when the
 * answer went out. Routes belong before Start, since posts_ is a plain bool the serving threads
 * read. Stop may be called again, and the destructor does so.
 */
#include "web/http_server.h"

#include <httplib.h>

#include <chrono>

#include <fmt/format.h>

#include "base/tool_error.h"
#include "web/connection_guard.h"

namespace upflow::tools {

namespace {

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

// Escapes the dot, the one character PlainRoute admits that a regular expression treats specially:
// "/app.js" becomes "/app\.js", which "/appxjs" does not match.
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
    // The full header value is built once per user, so a request needs only string comparisons and
    // no Base64 decoding. With no users the list stays empty, and Authorized then lets every
    // request through.
    for (const HttpUser& user : config_.users) {
        expectedAuthorizations_.push_back(
            httplib::make_basic_authentication_header(user.name, user.password).second);
    }
    if (config_.certFile.empty()) {
        server_ = std::make_unique<httplib::Server>();
    } else {
        auto tls = std::make_unique<httplib::SSLServer>(config_.certFile.c_str(), config_.keyFile.c_str());
        // A bad certificate pair throws here in the constructor, before a port is bound or a
        // thread started.
        if (!tls->is_valid()) {
            throw ToolError(fmt::format("--http-cert/--http-key: cannot load the certificate '{}' with the key "
                                        "'{}' (PEM files that belong together)",
                                        config_.certFile, config_.keyFile));
        }
        server_ = std::move(tls);
    }
    // Streams hold a thread each while open; a few more serve everything else.
    constexpr int kShortRequestThreads = 4;
    // With maxStreams 8 this gives 12 workers, so 4 remain for short requests even when every
    // stream place is taken.
    const size_t threads = static_cast<size_t>(maxStreams_ + kShortRequestThreads);
    guard_->headLimit = std::chrono::duration_cast<ConnectionGuard::Clock::duration>(
        std::chrono::duration<double>(kHeadSeconds));
    // The library calls this when it begins listening and deletes the pool itself. The captured
    // shared_ptr keeps the guard alive for as long as the queue factory exists.
    server_->new_task_queue = [threads, guard = guard_] { return new WorkerPool(threads, guard); };
    server_->set_keep_alive_timeout(2);
    server_->set_read_timeout(5, 0);
    // A viewer that takes no data for this long is dropped; until then it only
    // holds its own thread (the others go on).
    server_->set_write_timeout(5, 0);
    server_->set_payload_max_length(4096);  // no route takes more than a few parameters
    server_->set_logger([guard = guard_](const httplib::Request& request, const httplib::Response&) {
        guard->Answered(request);
    });
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        // Comes before the checks so that a request refused with 405 or 401 is also reported as
        // having its head read.
        guard_->HeadRead(request);
        if (request.method != "GET" && request.method != "HEAD" && !(posts_ && request.method == "POST")) {
            response.status = 405;
            response.set_header("Allow", posts_ ? "GET, HEAD, POST" : "GET, HEAD");
            response.set_content(posts_ ? "only GET, HEAD and POST are served\n" : "only GET and HEAD are served\n",
                                 "text/plain");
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
        // A body already set, such as the 401 or 405 text above, is kept; a bare status such as an
        // unmatched route's 404 gets a short line.
        if (response.body.empty()) {
            response.set_content(fmt::format("error {}\n", response.status), "text/plain");
        }
    });
    server_->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        // The exception's own text is not sent to the client.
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
        // The comparison stands left of the || because a match on the right-hand order would
        // short-circuit and skip the remaining users.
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

void WebServer::Post(const std::string& path, Handler handler) {
    if (!PlainRoute(path)) {
        throw ToolError(fmt::format("web server: route '{}' has characters no route uses", path));
    }
    // Read by the pre-routing handler on each request; without it a POST would get 405 before
    // reaching its route.
    posts_ = true;
    server_->Post(RoutePattern(path), std::move(handler));
}

void WebServer::GetNumbered(const std::string& prefix, const std::string& suffix, NumberedHandler handler) {
    // The suffix gets a leading '/' only for the check, so ".jpg" is tested as "/.jpg".
    if (!PlainRoute(prefix) || !(suffix.empty() || PlainRoute("/" + suffix))) {
        throw ToolError(fmt::format("web server: route '{}N{}' has characters no route uses", prefix, suffix));
    }
    server_->Get(RoutePattern(prefix) + "([0-9]+)" + RoutePattern(suffix),
                 [handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
                     // Group 1 is the digits, because PlainRoute keeps parentheses out of the
                     // prefix. "/api/frame/007.jpg" passes "007": leading zeros stay, and the
                     // length is not limited by the pattern.
                     handler(request.matches[1].str(), request, response);
                 });
}

void WebServer::GetNamed(const std::string& prefix, const std::string& suffix, NumberedHandler handler) {
    if (!PlainRoute(prefix) || !(suffix.empty() || PlainRoute("/" + suffix))) {
        throw ToolError(fmt::format("web server: route '{}NAME{}' has characters no route uses", prefix, suffix));
    }
    // The name may itself contain dots, yet the whole path must match: with suffix ".jpg",
    // "a.b.jpg" yields the name "a.b".
    server_->Get(RoutePattern(prefix) + "([A-Za-z0-9._-]{1,128})" + RoutePattern(suffix),
                 [handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
                     handler(request.matches[1].str(), request, response);
                 });
}

void WebServer::ServeAssets(std::span<const PageAsset> assets) {
    for (const PageAsset& asset : assets) {
        // The lambda copies the PageAsset, so the span may go away, but the bytes and strings it
        // points to must outlive the server.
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
    // The place points at this server's counter and lowers it when the last reference goes, so it
    // must not outlive the server.
    return std::make_shared<StreamPlace>(openStreams_);
}

void WebServer::Start() {
    // Binding on the caller's thread lets a failure throw before either thread exists, and sets
    // the port that the guard and url() use.
    port_ = BindListener(*server_, config_.host, config_.port, "--http");
    guard_->port = port_;
    guardThread_ = std::thread([guard = guard_] { guard->Run(); });
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void WebServer::Stop() {
    // Set first, so that TakeStreamPlace refuses new streams while the server winds down.
    stopping_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) {
        guard_->Drain();
        server_->stop();
        thread_.join();
    }
    // The guard's thread keeps running until the listener has been joined, and only then is
    // halted.
    if (guardThread_.joinable()) {
        guard_->Halt();
        guardThread_.join();
    }
}

std::string WebServer::url() const {
    const std::string host = config_.host.find(':') != std::string::npos ? "[" + config_.host + "]" : config_.host;
    return fmt::format("{}://{}:{}/", config_.certFile.empty() ? "http" : "https", host, port_);
}

}  // namespace upflow::tools
