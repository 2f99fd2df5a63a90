/*
 * Runs a camera-like ONVIF device over HTTP or HTTPS: clients post SOAP envelopes, and Serve()
 * authenticates them, finds the matching operation in a table and wraps the handler's Answer or
 * thrown fault into a reply. The constructor fills that table and configures the server; Start()
 * must follow it to bind the port and launch the threads. Frames from the watch go straight into
 * the EventHub, from which handlers pull messages and one worker thread pushes them to consumers.
 * Stop() takes the parts down in a fixed order, so that waiting pulls end before the server is
 * joined.
 */
#include "onvif/onvif_device.h"

#include <fmt/format.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <thread>

#include "base/tool_error.h"
#include "onvif/event_hub.h"
#include "onvif/request_authentication.h"
#include "onvif/soap_message.h"
#include "onvif/ws_discovery.h"
#include "web/connection_guard.h"

namespace upflow::tools {

namespace {

using namespace onvif;

// Request bodies larger than this are refused: no operation here takes more
// than a few kilobytes.
constexpr size_t kMaxBody = 64 * 1024;
// Pull points and pushed subscriptions at once. Each pull point holds at most
// one waiting PullMessages, so the threads below are never all waiting.
constexpr size_t kMaxSubscriptions = 10;
// Ten waiting pulls occupy ten of the 14 threads, which leaves four for renewals, new
// subscriptions and the other services.
constexpr size_t kServerThreads = kMaxSubscriptions + 4;
// Accepted connections that may wait for a thread. One more is answered
// 503 with a busy fault and closed; connections that only wait for a head
// give their thread up to waiting ones within a fraction of a second, and
// every connection has ConnectionGuard::kHeadSeconds for each request head.
constexpr size_t kMaxWaitingConnections = 16;
// What a subscription is granted when it asks for nothing, and at most.
constexpr double kDefaultTermination = 60.0;
// A longer request is cut down to this and still granted. The hub gets the same number as its
// limit, and the faults that refuse a time quote it as the latest possible one.
constexpr double kMaxTermination = 3600.0;
// PullMessages waits at most this long, and answers with at most this many.
constexpr double kMaxPullTimeout = 600.0;
// A larger MessageLimit is lowered to this, whereas a Timeout above kMaxPullTimeout is refused
// with a fault that states both maxima.
constexpr size_t kMaxMessageLimit = 100;
// A pushed Notify is tried this often before its consumer is dropped.
constexpr int kPushAttempts = 3;

// These paths are used twice, as routes in the constructor and as the XAddr values told to
// clients, so both must come from the same constants.
constexpr const char* kDeviceService = "/onvif/device_service";
constexpr const char* kEventsService = "/onvif/events_service";
constexpr const char* kMediaService = "/onvif/media_service";
// The constructor's route pattern spells this prefix out again. Change both together, or the
// addresses handed out for new subscriptions will lead to a 404.
constexpr const char* kSubscriptionPath = "/onvif/subscription/";

// What a handler returns on success: the action for the envelope's header and the Body's content
// as finished XML. Text from configuration or a request must be escaped before it gets here.
struct Answer {
    std::string action;
    std::string body;
};

// One request as a handler sees it. The two references point at objects that live in Serve() and
// the HTTP server, so a handler must not keep a Call beyond its return.
struct Call {
    const SoapRequest& soap;
    const httplib::Request& http;
    std::string subscription;  // from the path; empty for the services
    std::string base;          // "http://ADDR:PORT"
};

// Builds the fault without sending or throwing it. A null subcode becomes an empty string, so
// callers without a second-level code can pass nullptr.
SoapFault Fault(const char* code, const char* subcode, std::string reason, std::string detail = {}) {
    SoapFault f;
    f.code = code;
    f.subcode = subcode ? subcode : "";
    f.reason = std::move(reason);
    f.detail = std::move(detail);
    return f;
}

// Accepts a null parent, so lookups can be nested without checks in between. A missing child and
// an empty one both give an empty string; callers that must tell them apart have to use Child()
// themselves.
std::string ChildText(const XmlElement* e, const char* ns, const char* name) {
    const XmlElement* c = e ? e->Child(ns, name) : nullptr;
    return c ? c->Trimmed() : std::string();
}

// XML Schema spells booleans in lower case, and formatting through this keeps them so.
std::string Bool(bool b) { return b ? "true" : "false"; }

// std::tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is written as
// year 2024, month 1.
std::string DateTimeXml(const char* element, const std::tm& t) {
    return fmt::format(
        "<tt:{0}><tt:Time><tt:Hour>{1}</tt:Hour><tt:Minute>{2}</tt:Minute><tt:Second>{3}</tt:Second></tt:Time>"
        "<tt:Date><tt:Year>{4}</tt:Year><tt:Month>{5}</tt:Month><tt:Day>{6}</tt:Day></tt:Date></tt:{0}>",
        element, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

// The system's host name reduced to letters, digits, hyphens and dots, with "upflow" when it can't
// be read or is empty.
std::string HostName() {
    char name[256] = {};
    // One byte less than the buffer is offered, so the last zero survives even when a long name is
    // truncated without a terminator.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "upflow";
    }
    std::string out;
    for (char c : std::string(name)) {
        // Replacing rather than dropping keeps the length and the word breaks: "cam_1" becomes
        // "cam-1". The cast matters because isalnum() is undefined for negative char values.
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') ? c : '-';
    }
    return out;
}

// A stable urn:uuid for the camera, from its id: the same device across restarts.
std::string DeviceUuid(const std::string& cameraId) {
    // The hash depends on nothing but the camera id, so changing the id or this prefix makes
    // recorders see a different device.
    std::string h = Sha1("upflow onvif device " + cameraId);
    // The high half of byte 6 becomes 5, the UUID version for SHA-1 names, and the top two bits of
    // byte 8 become 10, the standard variant. A byte 0xab at position 6 turns into 0x5b, and 0xff
    // at position 8 into 0xbf.
    h[6] = static_cast<char>((h[6] & 0x0f) | 0x50);
    h[8] = static_cast<char>((h[8] & 0x3f) | 0x80);
    std::string hex;
    // Sixteen bytes of the digest are used. The hyphens after bytes 4, 6, 8 and 10 give the usual
    // groups of 8, 4, 4, 4 and 12 digits.
    for (int i = 0; i < 16; ++i) {
        hex += fmt::format("{:02x}", static_cast<unsigned char>(h[i]));
        if (i == 3 || i == 5 || i == 7 || i == 9) {
            hex += '-';
        }
    }
    return "urn:uuid:" + hex;
}

// Owns the server, the hub, the discovery responder and three threads: one listens, one pushes and
// expires subscriptions, one runs the connection guard. Their callbacks hold a plain pointer to
// this object, so it must outlive them; the destructor ensures that by stopping everything first.
class Device final : public OnvifDevice {
public:
    // Configures everything but opens no port and starts no thread. Throws ToolError when the
    // certificate and key can't be loaded.
    explicit Device(OnvifConfig config);
    // Destroying a std::thread that is still joinable ends the process, so the threads have to be
    // joined before the members go.
    ~Device() override { Stop(); }

    void Frame(double unixTime, const ObjectChanges& changes, size_t objectCount) override {
        hub_.Frame(unixTime, changes, objectCount);
    }
    void PipelineStopped(double unixTime, const std::vector<TrackedObject>& letGo) override {
        hub_.PipelineStopped(unixTime, letGo);
    }
    // Uses the configured host as it stands, and the port that Start() found, so it has its final
    // value only after Start().
    std::string url() const override { return BaseFor(config_.host) + kDeviceService; }
    // May be called repeatedly; the first call does the work, and the destructor's call then
    // returns at once.
    void Stop() override;
    // To be called once, after construction. When binding fails the exception leaves before any
    // thread exists, and Stop() copes with that.
    void Start();

private:
    using Handler = std::function<Answer(const Call&)>;
    // One row of the dispatch table, matched by the namespace and local name of the Body's
    // element. Both pointers are kept as they are, so they must be literals or constants. With
    // preAuth set the operation is answered without credentials even when users are configured.
    struct Operation {
        const char* ns;
        const char* name;
        bool preAuth;
        Handler handler;
    };

    // Entry point for the POST routes, run on the server's worker threads and therefore by several
    // at a time. An empty `subscription` means one of the three service paths was used.
    void Serve(const httplib::Request& request, httplib::Response& response, const std::string& subscription);
    void SendFault(httplib::Response& response, const SoapFault& fault, const std::string& relatesTo);
    void Challenge(httplib::Response& response, Verdict verdict, const std::string& relatesTo);
    std::string BaseFor(const std::string& host) const;
    std::vector<std::string> Scopes() const;
    void EventWorker();
    // Blocks the worker thread for as long as the consumer takes to answer or time out.
    void Push(const EventHub::Delivery& delivery);

    void AddDeviceOperations();
    void AddEventOperations();
    void AddMediaOperations();
    // Shared ending of CreatePullPointSubscription and Subscribe; `termination` is an absolute
    // time already limited by the caller.
    Answer Subscription(const Call& call, const char* what, uint32_t topics, double termination,
                        const std::string& consumer, const char* element, const char* action);
    std::string ProfileXml() const;
    std::string VideoSourceConfigurationXml(const char* element) const;
    std::string VideoEncoderConfigurationXml(const char* element) const;
    // Throws a fault unless a stream URI is configured, so a handler can call it as its first
    // statement and carry on.
    void NeedStream() const;

    // Members are initialised in the order declared here, whatever the constructor's list says.
    // config_ must stay ahead of auth_ and uuid_, and tokens_ ahead of hub_, because the later
    // ones are built from the earlier ones.
    OnvifConfig config_;
    Authenticator auth_;
    // The hub gets these tokens too and the media answers print them, which lets a recorder match
    // an event's source to the profile.
    EventTokens tokens_;
    EventHub hub_;
    std::string uuid_;
    // Filled in the constructor and unchanged afterwards, which is why server threads can search
    // it without a lock.
    std::vector<Operation> operations_;
    std::unique_ptr<httplib::Server> server_;
    // Shared because the task queue factory, the logger and the guard thread each hold their own
    // reference.
    std::shared_ptr<ConnectionGuard> guard_ = std::make_shared<ConnectionGuard>();
    std::unique_ptr<WsDiscovery> discovery_;
    std::thread serverThread_, worker_, guardThread_;
    // Set once by Stop() and polled by the worker between rounds and between push attempts.
    std::atomic<bool> stopping_{false};
    // Written in Start() before the threads are created and only read from then on, so it needs no
    // lock.
    int port_ = 0;
};

// A fault that a handler throws; Serve() answers with it.
struct FaultThrown {
    // Deliberately a plain struct, not a std::exception: Serve() catches exactly this type, and
    // anything else thrown ends up in the server's exception handler as a general fault.
    SoapFault fault;
};

// Lets a handler abandon its work from any depth, including from the helpers it calls. Being
// noreturn, it needs no return statement after it.
[[noreturn]] void Throw(const char* code, const char* subcode, std::string reason, std::string detail = {}) {
    throw FaultThrown{Fault(code, subcode, std::move(reason), std::move(detail))};
}

// A WS-BaseFaults detail: its time, then what the fault's own type adds.
std::string BaseFaultDetail(const char* element, const std::string& more = {}) {
    // The element name goes into both the opening and the closing tag, so it must carry no
    // attributes. `more` is inserted as XML without escaping.
    return fmt::format("<{0}><wsrf-bf:Timestamp>{1}</wsrf-bf:Timestamp>{2}</{0}>", element, FormatUtc(UnixNow()), more);
}

// The times a subscription may be granted, for the faults that refuse one.
std::string TerminationRange(double now) {
    // Takes the caller's `now` so the range agrees with the comparison that failed. At 12:00:00 it
    // offers 12:00:00 to 13:00:00.
    return fmt::format("<wsnt:MinimumTime>{}</wsnt:MinimumTime><wsnt:MaximumTime>{}</wsnt:MaximumTime>", FormatUtc(now),
                       FormatUtc(now + kMaxTermination));
}

Device::Device(OnvifConfig config)
    : config_(std::move(config)),
      auth_(config_.users),
      hub_(tokens_, HubLimits{kMaxSubscriptions, 64, kMaxTermination}),
      uuid_(DeviceUuid(config_.cameraId)) {
    // The certificate alone decides between HTTP and HTTPS; BaseFor() applies the same test when
    // it writes the scheme.
    if (config_.certFile.empty()) {
        server_ = std::make_unique<httplib::Server>();
    } else {
        auto tls = std::make_unique<httplib::SSLServer>(config_.certFile.c_str(), config_.keyFile.c_str());
        // SSLServer reports a bad certificate or key through is_valid() and doesn't throw, so
        // without this test the trouble would surface much later.
        if (!tls->is_valid()) {
            throw ToolError(
                fmt::format("--onvif-cert/--onvif-key: cannot load the certificate '{}' with the key "
                            "'{}' (PEM files that belong together)",
                            config_.certFile, config_.keyFile));
        }
        server_ = std::move(tls);
    }
    // The HTTP library takes ownership of the returned pool and deletes it. The guard is captured
    // by value so that the pool and the callbacks can't outlive it.
    server_->new_task_queue = [guard = guard_] { return new WorkerPool(kServerThreads, guard, kMaxWaitingConnections); };
    // A connection may carry up to 100 requests and stay idle for 5 seconds between them before
    // the server closes it.
    server_->set_keep_alive_max_count(100);
    server_->set_keep_alive_timeout(5);
    // These limits cover socket reads and writes, not the time a handler runs, so a PullMessages
    // that waits 600 seconds isn't cut off by them.
    server_->set_read_timeout(10, 0);
    server_->set_write_timeout(10, 0);
    // A larger body is refused by the library with status 413, which the error handler below turns
    // into a fault.
    server_->set_payload_max_length(kMaxBody);
    // The library calls its logger after writing a response, which makes it the place to tell the
    // guard that a request is finished.
    server_->set_logger([guard = guard_](const httplib::Request& request, const httplib::Response&) {
        guard->Answered(request);
    });
    // Runs once the request's head is parsed and before its body is read, so the guard learns at
    // that moment that the head arrived. Unhandled lets normal routing continue.
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        guard_->HeadRead(request);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The table must be complete before Start(), since the server threads read it unlocked.
    AddDeviceOperations();
    AddEventOperations();
    AddMediaOperations();
    // All three paths share one handler. Serve() picks the operation from the Body's element and
    // its namespace, not from the path.
    for (const char* path : {kDeviceService, kEventsService, kMediaService}) {
        server_->Post(path, [this](const httplib::Request& q, httplib::Response& r) { Serve(q, r, {}); });
    }
    // The capture group becomes the subscription id. An id that isn't exactly 32 lower-case hex
    // digits matches no route and gets the 404 fault, so the ids the hub creates must have this
    // form.
    server_->Post(R"(/onvif/subscription/([0-9a-f]{32}))",
                  [this](const httplib::Request& q, httplib::Response& r) { Serve(q, r, q.matches[1]); });
    // Whatever the server itself refuses (a body over the limit, a path or a
    // method it does not serve, a request it cannot read) is a fault too.
    server_->set_error_handler([this](const httplib::Request&, httplib::Response& response) {
        // The library also calls this for error statuses that Serve() set itself. Those replies
        // already hold a fault that must not be overwritten.
        if (!response.body.empty()) {
            return;
        }
        std::string reason;
        switch (response.status) {
            case 413:
                reason = fmt::format("the request is larger than {} KiB", kMaxBody / 1024);
                break;
            case 404:
                reason = "no service at this path (POST to " + std::string(kDeviceService) + ")";
                break;
            case 400:
                reason = "the HTTP request could not be read whole";
                break;
            default:
                reason = fmt::format("HTTP error {}", response.status);
        }
        // Just the content is supplied here; the status the library chose stays. No message id is
        // known, as no envelope was read.
        SoapFault fault = Fault("env:Sender", nullptr, reason);
        response.set_content(FaultEnvelope(fault, {}), "application/soap+xml; charset=utf-8");
    });
    // Catches what handlers throw other than FaultThrown. The client gets a fixed text, and the
    // exception's own message isn't passed on.
    server_->set_exception_handler([this](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        SendFault(response, Fault("env:Receiver", "ter:Action", "the device failed to answer"), {});
    });
}

std::string Device::BaseFor(const std::string& host) const {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return fmt::format("{}://{}:{}", config_.certFile.empty() ? "http" : "https", shown, port_);
}

void Device::Start() {
    // Binding comes first because it can fail and because it yields the real port, which the guard
    // and the advertised addresses need.
    port_ = BindListener(*server_, config_.host, config_.port, "--onvif");
    guard_->port = port_;
    // The thread holds the guard itself instead of `this`, so it doesn't depend on the device's
    // other members.
    guardThread_ = std::thread([guard = guard_] { guard->Run(); });
    // Blocks inside that thread until Stop() calls server_->stop().
    serverThread_ = std::thread([this] { server_->listen_after_bind(); });
    worker_ = std::thread([this] { EventWorker(); });
    // Discovery starts last, so that the device is announced once its port is known and its server
    // thread exists.
    if (config_.discovery) {
        WsDiscoveryConfig d;
        d.endpoint = uuid_;
        d.scopes = Scopes();
        d.listenHost = config_.host;
        // Called back with the host to advertise, so the answer can differ by network. It uses
        // this device, which is one reason why discovery is stopped first.
        d.xaddrsFor = [this](const std::string& host) { return BaseFor(host) + kDeviceService; };
        discovery_ = std::make_unique<WsDiscovery>(d);
        discovery_->Start();
    }
}

void Device::Stop() {
    // The exchange makes exactly one caller do the shutdown. Another caller returns immediately,
    // possibly while the first is still joining.
    if (stopping_.exchange(true)) {
        return;
    }
    if (discovery_) {
        discovery_->Stop();  // Bye
    }
    // Must come before the server is joined: a handler could otherwise sit in Pull() for up to 600
    // seconds and hold up the shutdown that long.
    hub_.Stop();
    // Not joinable when Start() failed at binding, in which case there is no server thread to
    // stop.
    if (serverThread_.joinable()) {
        guard_->Drain();
        server_->stop();
        serverThread_.join();
    }
    // The guard keeps running until the server thread has ended, so connections are still watched
    // while they drain.
    if (guardThread_.joinable()) {
        guard_->Halt();
        guardThread_.join();
    }
    // The worker notices stopping_ after its current wait or push attempt, so this join can take a
    // moment but needs no signal of its own.
    if (worker_.joinable()) {
        worker_.join();
    }
}

// The sole thread that pushes and expires. With nothing to deliver, the wait ends after at most
// 500 ms, so expired subscriptions are freed about twice a second; a slow consumer delays both
// jobs.
void Device::EventWorker() {
    while (!stopping_.load()) {
        for (const EventHub::Delivery& d : hub_.TakeDeliveries(std::chrono::milliseconds(500))) {
            Push(d);
        }
        // Runs after the deliveries taken in this round, so a subscription whose time has just
        // passed still gets what was already collected for it.
        hub_.Expire(UnixNow());
    }
}

// Sends a batch as one Notify and ends the subscription when no attempt succeeds. Runs without the
// hub's lock, so a slow consumer doesn't hold up the frames.
void Device::Push(const EventHub::Delivery& delivery) {
    std::string messages;
    for (const NotificationPtr& m : delivery.messages) {
        messages += m->xml;
    }
    const std::string body = SoapEnvelope("http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify", {},
                                          "<wsnt:Notify>" + messages + "</wsnt:Notify>");
    // scheme://host:port and the path, as checked when the subscription was made.
    const size_t slash = delivery.consumer.find('/', delivery.consumer.find("://") + 3);
    const std::string origin = delivery.consumer.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : delivery.consumer.substr(slash);
    // A new client for each delivery: connections aren't kept between batches, and a consumer
    // leaves no state behind here.
    httplib::Client client(origin);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    client.enable_server_certificate_verification(true);  // an https consumer proves who it is
#endif
    // Kept short because one thread serves all pushed subscriptions, and the next consumer waits
    // while this one is tried.
    client.set_connection_timeout(3, 0);
    client.set_read_timeout(3, 0);
    client.set_write_timeout(3, 0);
    // The attempts follow one another without a pause, and a shutdown ends them early.
    for (int attempt = 0; attempt < kPushAttempts && !stopping_.load(); ++attempt) {
        const auto result = client.Post(path, body, "application/soap+xml; charset=utf-8");
        // `result` is false when no HTTP response came at all. A status outside 200 to 299, a
        // redirect included, counts as a failed attempt.
        if (result && result->status >= 200 && result->status < 300) {
            return;
        }
    }
    std::cerr << "upflow-watch: onvif: the consumer " << delivery.consumer << " took no notification after "
              << kPushAttempts << " attempts; its subscription is dropped" << std::endl;
    // Ends the whole subscription, not just this batch, so that a dead consumer doesn't cost the
    // worker its timeouts again and again.
    hub_.Drop(delivery.id);
}

// Refuses a request with 401 and the headers an HTTP client needs to try again with Digest
// credentials.
void Device::Challenge(httplib::Response& response, Verdict verdict, const std::string& relatesTo) {
    response.status = 401;
    // The stale flag tells a Digest client that its password was right and just the nonce is old,
    // so it can retry without asking the user.
    for (const std::string& challenge : auth_.Challenges(verdict == Verdict::kStale, UnixNow())) {
        // The header collection is a multimap, so several challenges go out as separate
        // WWW-Authenticate headers.
        response.headers.emplace("WWW-Authenticate", challenge);
    }
    const char* why = verdict == Verdict::kAbsent   ? "credentials needed (HTTP Digest or WS-UsernameToken)"
                      : verdict == Verdict::kStale  ? "the Digest nonce has expired"
                      : verdict == Verdict::kReplay ? "the Digest nonce count was used before"
                                                    : "wrong Digest credentials";
    response.set_content(FaultEnvelope(Fault("env:Sender", "ter:NotAuthorized", why), relatesTo),
                         "application/soap+xml; charset=utf-8");
}

void Device::SendFault(httplib::Response& response, const SoapFault& fault, const std::string& relatesTo) {
    // The status follows from the fault. A caller that needs a different one must set it after
    // this call, as the busy answer in Serve() does.
    response.status = fault.httpStatus();
    response.set_content(FaultEnvelope(fault, relatesTo), "application/soap+xml; charset=utf-8");
}

// Takes a request through the checks in order: busy lane, empty body, envelope, operation,
// credentials, handler. A failed check answers with a fault and returns, so the handler runs only
// after all of them have passed. Faults carry the request's message id from the point where the
// envelope has been read.
void Device::Serve(const httplib::Request& request, httplib::Response& response, const std::string& subscription) {
    // The refusal lane answers only once the body is read: a reply sent over
    // unread bytes ends in a reset when the socket closes, and the client's
    // kernel may throw the reply away before it is read.
    if (WorkerPool::Refusing()) {
        // The text reads "14 connections are served and 16 wait", taken from the constants so that
        // it follows changes to them.
        SendFault(response,
                  Fault("env:Receiver", "ter:Action",
                        fmt::format("the device is busy: {} connections are served and {} wait; try again",
                                    kServerThreads, kMaxWaitingConnections)),
                  {});
        // Has to come after SendFault(), which sets the status from the fault and would overwrite
        // the 503.
        response.status = 503;
        response.set_header("Connection", "close");
        response.set_header("Retry-After", "1");
        return;
    }
    // A client that offers credentials only when challenged may first send
    // no body at all (curl --digest does): no operation, so nothing that
    // could be answered without credentials.
    if (auth_.required() && request.body.find_first_not_of(" \t\r\n") == std::string::npos &&
        auth_.CheckDigest(request.get_header_value("Authorization"), request.method, request.target, UnixNow()) !=
            Verdict::kGood) {
        // Reported as absent credentials whatever the digest check found. Because the body is
        // tested first, a request that has one skips that check here and meets CheckDigest()
        // further down.
        Challenge(response, Verdict::kAbsent, {});
        return;
    }
    std::string error;
    std::optional<SoapRequest> soap = ReadSoapRequest(request.body, error);
    if (!soap) {
        // The fault code depends on the wording of the error from ReadSoapRequest(): a text that
        // mentions "SOAP 1.1" means the wrong envelope version. Rewording it there would turn
        // these faults into WellFormed ones.
        if (error.find("SOAP 1.1") != std::string::npos) {
            SendFault(response, Fault("env:VersionMismatch", nullptr, error), {});
        } else {
            SendFault(response, Fault("env:Sender", "ter:WellFormed", error), {});
        }
        return;
    }
    if (soap->body == nullptr) {
        SendFault(response, Fault("env:Sender", "ter:Tag", "the Body holds no operation"), soap->messageId);
        return;
    }
    const XmlElement& body = *soap->body;
    const Operation* operation = nullptr;
    // Name and namespace must both match, since GetServiceCapabilities exists in the device, event
    // and media services alike. The scan doesn't stop at a match, so with two equal rows the later
    // one would win.
    for (const Operation& o : operations_) {
        if (body.Is(o.ns, o.name)) {
            operation = &o;
        }
    }
    if (operation == nullptr) {
        // An unknown operation is reported before credentials are looked at, so clients without a
        // login get this answer too.
        SendFault(response,
                  Fault("env:Receiver", "ter:ActionNotSupported",
                        fmt::format("{} ({}) is not an operation of this device", body.name, body.ns)),
                  soap->messageId);
        return;
    }
    if (auth_.required() && !operation->preAuth) {
        // Read once so that both credential checks judge the request against the same moment.
        const double now = UnixNow();
        const Verdict http =
            auth_.CheckDigest(request.get_header_value("Authorization"), request.method, request.target, now);
        // A good HTTP Digest settles the matter, and a WS-UsernameToken in the same request is
        // then not examined.
        if (http != Verdict::kGood) {
            const bool tokenGiven = soap->token.has_value();
            // The token counts only when no HTTP credentials came along. A request with a wrong
            // Digest and a valid token is therefore challenged, not admitted.
            if (http == Verdict::kAbsent && tokenGiven) {
                const Verdict token = auth_.CheckToken(*soap->token, now);
                if (token != Verdict::kGood) {
                    const char* why = token == Verdict::kStale
                                          ? "the token's Created is more than 5 minutes from the device's clock"
                                      : token == Verdict::kReplay ? "the token's Nonce was used before"
                                                                  : "wrong user name or password digest";
                    // A failed token gets a plain fault without a challenge, because the client
                    // chose SOAP credentials rather than HTTP ones.
                    SendFault(response,
                              Fault("env:Sender", "ter:NotAuthorized", std::string("Sender not Authorized: ") + why),
                              soap->messageId);
                    return;
                }
            } else {
                // No credentials, or HTTP ones that failed: the Digest challenge.
                Challenge(response, http, soap->messageId);
                return;
            }
        }
    }
    std::string host = config_.host;
    // A wildcard address is good for listening but useless in a URL, so replies name the local
    // address of this very connection instead.
    if (host == "0.0.0.0" || host == "::") {
        host = request.local_addr;  // the address this client reached
        // On a dual-stack socket an IPv4 client shows up in mapped IPv6 form. Cutting the seven
        // characters of the prefix leaves the dotted address, which BaseFor() then writes without
        // brackets.
        if (host.rfind("::ffff:", 0) == 0) {
            host = host.substr(7);
        }
    }
    Call call{*soap, request, subscription, BaseFor(host)};
    try {
        // The status is set only after the handler returns, so a throwing handler leaves no
        // half-made success behind.
        Answer answer = operation->handler(call);
        response.status = 200;
        response.set_content(SoapEnvelope(answer.action, soap->messageId, answer.body),
                             "application/soap+xml; charset=utf-8");
    } catch (const FaultThrown& thrown) {
        SendFault(response, thrown.fault, soap->messageId);
    }
}

// Used for discovery as well as for GetScopes, so both describe the device identically. The camera
// id goes in unescaped; GetScopes escapes each entry when it writes the XML.
std::vector<std::string> Device::Scopes() const {
    return {"onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/name/" + config_.cameraId,
            "onvif://www.onvif.org/hardware/upflow", "onvif://www.onvif.org/location/" + config_.cameraId};
}

// --- device service ---------------------------------------------------------

void Device::AddDeviceOperations() {
    // Handlers are stored and run long after this function has returned, so the strings and helper
    // lambdas here are captured by value.
    const std::string tds = "http://www.onvif.org/ver10/device/wsdl/";
    // Fixes the namespace for this service's rows, leaving name, access and handler to be given.
    auto add = [this](const char* name, bool preAuth, Handler h) {
        operations_.push_back({kDeviceNs, name, preAuth, std::move(h)});
    };
    // Derives action and element from the one operation name: "GetScopes" yields an action ending
    // in GetScopesResponse and a tds:GetScopesResponse element. The body is passed as a format
    // argument, so braces in it are left alone.
    const auto response = [tds](const char* name, std::string body) {
        return Answer{tds + name + "Response", fmt::format("<tds:{0}Response>{1}</tds:{0}Response>", name, body)};
    };
    // Open without credentials because a client needs the device's clock to make a token whose
    // Created falls within the accepted 5 minutes.
    add("GetSystemDateAndTime", true, [response](const Call&) {
        const time_t now = static_cast<time_t>(UnixNow());
        std::tm utc{};
        // The reentrant form fills the caller's struct; plain gmtime() shares one buffer that
        // concurrent requests would overwrite.
        gmtime_r(&now, &utc);
        return response("GetSystemDateAndTime",
                        "<tds:SystemDateAndTime><tt:DateTimeType>Manual</tt:DateTimeType>"
                        "<tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone>" +
                            DateTimeXml("UTCDateTime", utc) + DateTimeXml("LocalDateTime", utc) +
                            "</tds:SystemDateAndTime>");
    });
    // Used by both GetServiceCapabilities and GetServices, so that the two answers can't drift
    // apart.
    const auto deviceCapabilities = [] {
        return std::string(
            "<tds:Network IPFilter=\"false\" ZeroConfiguration=\"false\" IPVersion6=\"false\" DynDNS=\"false\"/>"
            "<tds:Security TLS1.2=\"true\" UsernameToken=\"true\" HttpDigest=\"true\" DefaultAccessPolicy=\"true\"/>"
            "<tds:System DiscoveryResolve=\"false\" DiscoveryBye=\"true\" RemoteDiscovery=\"false\" "
            "SystemBackup=\"false\" SystemLogging=\"false\" FirmwareUpgrade=\"false\"/>");
    };
    add("GetServiceCapabilities", true, [response, deviceCapabilities](const Call&) {
        return response("GetServiceCapabilities", "<tds:Capabilities>" + deviceCapabilities() + "</tds:Capabilities>");
    });
    add("GetServices", true, [this, response, deviceCapabilities](const Call& call) {
        // A missing element reads as an empty string and so means false: the services are listed
        // without their capabilities.
        const bool include = ChildText(call.soap.body, kDeviceNs, "IncludeCapability") == "true";
        std::string services;
        struct Entry {
            const char* ns;
            const char* path;
            std::string capabilities;
        };
        const Entry entries[] = {
            {kDeviceNs, kDeviceService, "<tds:Capabilities>" + deviceCapabilities() + "</tds:Capabilities>"},
            {kEventsNs, kEventsService,
             fmt::format("<tev:Capabilities WSSubscriptionPolicySupport=\"false\" "
                         "WSPausableSubscriptionManagerInterfaceSupport=\"false\" MaxNotificationProducers=\"{0}\" "
                         "MaxPullPoints=\"{0}\" PersistentNotificationStorage=\"false\"/>",
                         kMaxSubscriptions)},
            {kMediaNs, kMediaService,
             fmt::format("<trt:Capabilities SnapshotUri=\"{}\"><trt:ProfileCapabilities MaximumNumberOfProfiles=\"1\"/>"
                         "<trt:StreamingCapabilities RTPMulticast=\"false\" RTP_TCP=\"true\" RTP_RTSP_TCP=\"true\"/>"
                         "</trt:Capabilities>",
                         Bool(!config_.snapshotUri.empty()))},
        };
        // The outer tds:Capabilities is the slot inside tds:Service and the inner element belongs
        // to the listed service. For the device service both have the same name, so the nesting
        // there is intended.
        for (const Entry& e : entries) {
            services += fmt::format(
                "<tds:Service><tds:Namespace>{}</tds:Namespace><tds:XAddr>{}{}</tds:XAddr>{}"
                "<tds:Version><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tds:Version></tds:Service>",
                e.ns, call.base, e.path, include ? "<tds:Capabilities>" + e.capabilities + "</tds:Capabilities>" : "");
        }
        return response("GetServices", services);
    });
    add("GetCapabilities", true, [response](const Call& call) {
        // Category may occur several times, so the children are walked directly; ChildText() would
        // give a single value.
        std::vector<std::string> asked;
        for (const auto& c : call.soap.body->children) {
            if (c->Is(kDeviceNs, "Category")) {
                asked.push_back(c->Trimmed());
            }
        }
        // No Category at all means the same as "All".
        auto wants = [&](const char* category) {
            if (asked.empty()) {
                return true;
            }
            for (const std::string& a : asked) {
                if (a == "All" || a == category) {
                    return true;
                }
            }
            return false;
        };
        // The names are checked before anything is built, so a request for Device and PTZ is
        // refused as a whole, not answered in part.
        for (const std::string& a : asked) {
            if (a != "All" && a != "Device" && a != "Events" && a != "Media") {
                Throw("env:Receiver", "ter:ActionNotSupported", "this device has no " + a + " capabilities");
            }
        }
        std::string caps;
        if (wants("Device")) {
            caps += fmt::format(
                "<tt:Device><tt:XAddr>{}{}</tt:XAddr><tt:Network><tt:IPFilter>false</tt:IPFilter>"
                "<tt:ZeroConfiguration>false</tt:ZeroConfiguration><tt:IPVersion6>false</tt:IPVersion6>"
                "<tt:DynDNS>false</tt:DynDNS></tt:Network><tt:System><tt:DiscoveryResolve>false</tt:DiscoveryResolve>"
                "<tt:DiscoveryBye>true</tt:DiscoveryBye><tt:RemoteDiscovery>false</tt:RemoteDiscovery>"
                "<tt:SystemBackup>false</tt:SystemBackup><tt:SystemLogging>false</tt:SystemLogging>"
                "<tt:FirmwareUpgrade>false</tt:FirmwareUpgrade><tt:SupportedVersions><tt:Major>2</tt:Major>"
                "<tt:Minor>10</tt:Minor></tt:SupportedVersions></tt:System></tt:Device>",
                call.base, kDeviceService);
        }
        if (wants("Events")) {
            caps += fmt::format(
                "<tt:Events><tt:XAddr>{}{}</tt:XAddr><tt:WSSubscriptionPolicySupport>false"
                "</tt:WSSubscriptionPolicySupport><tt:WSPullPointSupport>true</tt:WSPullPointSupport>"
                "<tt:WSPausableSubscriptionManagerInterfaceSupport>false"
                "</tt:WSPausableSubscriptionManagerInterfaceSupport></tt:Events>",
                call.base, kEventsService);
        }
        if (wants("Media")) {
            caps += fmt::format(
                "<tt:Media><tt:XAddr>{}{}</tt:XAddr><tt:StreamingCapabilities><tt:RTPMulticast>false"
                "</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP>"
                "</tt:StreamingCapabilities></tt:Media>",
                call.base, kMediaService);
        }
        return response("GetCapabilities", "<tds:Capabilities>" + caps + "</tds:Capabilities>");
    });
    add("GetHostname", true, [response](const Call&) {
        return response("GetHostname", "<tds:HostnameInformation><tt:FromDHCP>false</tt:FromDHCP><tt:Name>" +
                                           XmlEscape(HostName()) + "</tt:Name></tds:HostnameInformation>");
    });
    // The same identifier that discovery announces as its endpoint, which lets a client match the
    // two.
    add("GetEndpointReference", true, [this, response](const Call&) {
        return response("GetEndpointReference", "<tds:GUID>" + uuid_ + "</tds:GUID>");
    });
    add("GetWsdlUrl", true,
        [response](const Call&) { return response("GetWsdlUrl", "<tds:WsdlUrl>http://www.onvif.org/</tds:WsdlUrl>"); });
    // Needs credentials, unlike the operations above, as it gives away the version and the camera
    // id.
    add("GetDeviceInformation", false, [this, response](const Call&) {
        return response("GetDeviceInformation",
                        fmt::format("<tds:Manufacturer>upflow</tds:Manufacturer><tds:Model>upflow-watch</tds:Model>"
                                    "<tds:FirmwareVersion>{}</tds:FirmwareVersion><tds:SerialNumber>{}"
                                    "</tds:SerialNumber><tds:HardwareId>upflow</tds:HardwareId>",
                                    XmlEscape(config_.version), XmlEscape(config_.cameraId)));
    });
    add("GetScopes", false, [this, response](const Call&) {
        std::string scopes;
        for (const std::string& s : Scopes()) {
            scopes += "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>" + XmlEscape(s) +
                      "</tt:ScopeItem></tds:Scopes>";
        }
        return response("GetScopes", scopes);
    });
    add("GetNetworkInterfaces", false, [response](const Call&) {
        // getifaddrs() returns one entry per address, not per interface. This gathers the entries
        // that share a name.
        struct Interface {
            std::string name, mac;
            std::vector<std::pair<std::string, int>> addresses;
            bool loopback = false;
        };
        std::vector<Interface> found;
        // Finds or adds the interface of that name. The reference points into the vector and is
        // invalid after the next addition, so use it within one pass of the loop.
        auto entry = [&](const char* name) -> Interface& {
            for (Interface& i : found) {
                if (i.name == name) {
                    return i;
                }
            }
            found.push_back({name, "00:00:00:00:00:00", {}, false});
            return found.back();
        };
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
                // The system may list an interface that has no address at all, and reading its
                // family would then dereference null.
                if (a->ifa_addr == nullptr) {
                    continue;
                }
                Interface& i = entry(a->ifa_name);
                i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
                if (a->ifa_addr->sa_family == AF_PACKET) {
                    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
                    // Six bytes is the length of an Ethernet address. Links with another length
                    // keep the all-zero text set when the entry was added.
                    if (ll->sll_halen == 6) {
                        i.mac =
                            fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", ll->sll_addr[0], ll->sll_addr[1],
                                        ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
                    }
                } else if (a->ifa_addr->sa_family == AF_INET) {
                    char text[INET_ADDRSTRLEN] = {};
                    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
                    int prefix = 0;
                    if (a->ifa_netmask != nullptr) {
                        // Counting the set bits works in network byte order too, since swapping
                        // bytes doesn't change the count: a mask with three full bytes gives 24.
                        prefix =
                            __builtin_popcount(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
                    }
                    i.addresses.emplace_back(text, prefix);
                }
            }
            // By now names and addresses have been copied into strings, so nothing refers to the
            // list any more. It's freed only when the call succeeded.
            freeifaddrs(list);
        }
        std::string out;
        for (const Interface& i : found) {
            // The loopback interface is of no use to a remote client, but it's kept when it is the
            // only one so that the answer isn't empty.
            if (i.loopback && found.size() > 1) {
                continue;
            }
            std::string manual;
            for (const auto& [address, prefix] : i.addresses) {
                manual += fmt::format(
                    "<tt:Manual><tt:Address>{}</tt:Address><tt:PrefixLength>{}</tt:PrefixLength>"
                    "</tt:Manual>",
                    address, prefix);
            }
            // An interface without IPv4 addresses, such as one with IPv6 only, is still listed,
            // with its IPv4 part marked as not enabled.
            out += fmt::format(
                "<tds:NetworkInterfaces token=\"{0}\"><tt:Enabled>true</tt:Enabled><tt:Info>"
                "<tt:Name>{0}</tt:Name><tt:HwAddress>{1}</tt:HwAddress></tt:Info><tt:IPv4>"
                "<tt:Enabled>{2}</tt:Enabled><tt:Config>{3}<tt:DHCP>false</tt:DHCP></tt:Config>"
                "</tt:IPv4></tds:NetworkInterfaces>",
                XmlEscape(i.name), i.mac, Bool(!i.addresses.empty()), manual);
        }
        return response("GetNetworkInterfaces", out);
    });
}

// --- event service ------------------------------------------------------------

Answer Device::Subscription(const Call& call, const char* what, uint32_t topics, double termination,
                            const std::string& consumer, const char* element, const char* action) {
    // An empty consumer makes a pull point, any other a pushed subscription. Creation is the last
    // step that can fail, so once an id exists the client is sure to be given its address.
    const std::string id = hub_.Create(topics, termination, consumer);
    if (id.empty()) {
        Throw("env:Receiver", "ter:Action",
              fmt::format("{}: this device serves at most {} subscriptions at once", what, kMaxSubscriptions),
              BaseFaultDetail("wsnt:SubscribeCreationFailedFault"));
    }
    // The reference element takes the prefix of the response element, tev: for a pull point and
    // wsnt: for Subscribe. The address ends in the id, and later pulls, renewals and the
    // unsubscribe are posted there.
    return Answer{action, fmt::format("<{0}><{1}SubscriptionReference><wsa:Address>{2}{3}{4}</wsa:Address>"
                                      "</{1}SubscriptionReference><wsnt:CurrentTime>{5}</wsnt:CurrentTime>"
                                      "<wsnt:TerminationTime>{6}</wsnt:TerminationTime></{0}>",
                                      element, std::string(element).rfind("tev:", 0) == 0 ? "tev:" : "wsnt:", call.base,
                                      kSubscriptionPath, id, FormatUtc(UnixNow()), FormatUtc(termination))};
}

namespace {

// Returns an absolute time in seconds since 1970, later than now and at most an hour ahead. Throws
// a fault for text that can't be parsed or a time that isn't in the future.
double InitialTermination(const XmlElement* request, const char* ns) {
    const XmlElement* e = request->Child(ns, "InitialTerminationTime");
    const double now = UnixNow();
    // An absent element and an empty one are both taken as no wish, which grants 60 seconds.
    if (e == nullptr || e->Trimmed().empty()) {
        return now + kDefaultTermination;
    }
    const std::optional<double> t = ParseAbsoluteOrRelative(e->Trimmed(), now);
    if (!t) {
        Throw("env:Sender", "ter:InvalidArgVal",
              "InitialTerminationTime '" + e->Trimmed() + "' is neither an xs:dateTime nor an xs:duration",
              BaseFaultDetail("wsnt:UnacceptableInitialTerminationTimeFault", TerminationRange(now)));
    }
    // A time equal to now is refused as well, since such a subscription would be over as soon as
    // it was made.
    if (*t <= now) {
        Throw("env:Sender", "ter:InvalidArgVal", "InitialTerminationTime lies in the past",
              BaseFaultDetail("wsnt:UnacceptableInitialTerminationTimeFault", TerminationRange(now)));
    }
    // A request for two hours (7200 seconds) is granted 3600. The response states the granted
    // time, so the client can see when to renew.
    return std::min(*t, now + kMaxTermination);
}

// Returns the filter as topic bits. A request without a Filter element passes null on, which
// selects every topic.
uint32_t Filter(const XmlElement* request, const char* ns) {
    FilterError error;
    const std::optional<uint32_t> topics = ReadFilter(request->Child(ns, "Filter"), error);
    if (!topics) {
        // Only InvalidFilterFault names the offending element. Its namespace is bound to the
        // prefix f on the spot, because the envelope doesn't declare foreign namespaces.
        const std::string more = error.fault == "InvalidFilterFault"
                                     ? fmt::format("<wsnt:UnknownFilter xmlns:f=\"{}\">f:{}</wsnt:UnknownFilter>",
                                                   XmlEscape(error.unknownNs), error.unknownName)
                                     : std::string();
        // The temporary string behind c_str() lives until the end of this statement, long enough
        // for BaseFaultDetail() to copy it.
        Throw("env:Sender", "ter:InvalidArgVal", error.reason, BaseFaultDetail(("wsnt:" + error.fault).c_str(), more));
    }
    return *topics;
}

// Always throws. Handlers call it without a return behind it, and if it came back they would go on
// to report success.
void UnknownSubscription() {
    Throw("env:Sender", "ter:InvalidArgVal", "no such subscription (it ended, expired or never was)",
          BaseFaultDetail("wsrf-r:ResourceUnknownFault"));
}

}  // namespace

void Device::AddEventOperations() {
    const std::string tevAction = "http://www.onvif.org/ver10/events/wsdl/";
    // Both maxima show the same 10, although pull points and pushed subscriptions draw on one
    // common pool.
    operations_.push_back({kEventsNs, "GetServiceCapabilities", true, [tevAction](const Call&) {
                               return Answer{tevAction + "EventPortType/GetServiceCapabilitiesResponse",
                                             fmt::format("<tev:GetServiceCapabilitiesResponse><tev:Capabilities "
                                                         "WSSubscriptionPolicySupport=\"false\" "
                                                         "WSPausableSubscriptionManagerInterfaceSupport=\"false\" "
                                                         "MaxNotificationProducers=\"{0}\" MaxPullPoints=\"{0}\" "
                                                         "PersistentNotificationStorage=\"false\"/>"
                                                         "</tev:GetServiceCapabilitiesResponse>",
                                                         kMaxSubscriptions)};
                           }});
    // The two dialects listed must stay the ones that ReadFilter() accepts, because clients write
    // their filters by this answer.
    operations_.push_back(
        {kEventsNs, "GetEventProperties", false, [tevAction](const Call&) {
             return Answer{
                 tevAction + "EventPortType/GetEventPropertiesResponse",
                 "<tev:GetEventPropertiesResponse>"
                 "<tev:TopicNamespaceLocation>http://www.onvif.org/onvif/ver10/topics/topicns.xml"
                 "</tev:TopicNamespaceLocation><wsnt:FixedTopicSet>true</wsnt:FixedTopicSet>" +
                     TopicSetXml() +
                     "<wsnt:TopicExpressionDialect>http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet"
                     "</wsnt:TopicExpressionDialect><wsnt:TopicExpressionDialect>"
                     "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete</wsnt:TopicExpressionDialect>"
                     "<tev:MessageContentFilterDialect></tev:MessageContentFilterDialect>"
                     "<tev:MessageContentSchemaLocation>http://www.onvif.org/onvif/ver10/schema/onvif.xsd"
                     "</tev:MessageContentSchemaLocation></tev:GetEventPropertiesResponse>"};
         }});
    // Filter and time are both checked before the subscription is created, so a refused request
    // takes up none of the ten places.
    operations_.push_back({kEventsNs, "CreatePullPointSubscription", false, [this, tevAction](const Call& call) {
                               const uint32_t topics = Filter(call.soap.body, kEventsNs);
                               const double termination = InitialTermination(call.soap.body, kEventsNs);
                               return Subscription(
                                   call, "CreatePullPointSubscription", topics, termination, {},
                                   "tev:CreatePullPointSubscriptionResponse",
                                   (tevAction + "EventPortType/CreatePullPointSubscriptionResponse").c_str());
                           }});
    operations_.push_back(
        {kNotificationNs, "Subscribe", false, [this](const Call& call) {
             if (!auth_.required()) {
                 // Pushing makes the device connect where the request says: only
                 // for users it knows.
                 Throw("env:Sender", "ter:NotAuthorized",
                       "Subscribe pushes to a consumer and is offered only with --onvif-credentials");
             }
             // Without a ConsumerReference the nested lookup yields an empty string, which the URL
             // test below refuses.
             const std::string consumer =
                 ChildText(call.soap.body->Child(kNotificationNs, "ConsumerReference"), kAddressingNs, "Address");
             const bool http = consumer.rfind("http://", 0) == 0 || consumer.rfind("https://", 0) == 0;
             const size_t hostStart = consumer.find("://") + 3;
             // Push() splits the address without checking it again, so the scheme and the text
             // after it must be established here.
             if (!http || consumer.size() > 1024 || consumer.size() <= hostStart ||
                 consumer.find_first_of(" \t\r\n") != std::string::npos) {
                 Throw("env:Sender", "ter:InvalidArgVal",
                       "the ConsumerReference's Address must be an http:// or https:// URL",
                       BaseFaultDetail("wsnt:SubscribeCreationFailedFault"));
             }
             const uint32_t topics = Filter(call.soap.body, kNotificationNs);
             const double termination = InitialTermination(call.soap.body, kNotificationNs);
             return Subscription(call, "Subscribe", topics, termination, consumer, "wsnt:SubscribeResponse",
                                 "http://docs.oasis-open.org/wsn/bw-2/NotificationProducer/SubscribeResponse");
         }});
    operations_.push_back(
        {kEventsNs, "PullMessages", false, [this, tevAction](const Call& call) {
             const std::string timeoutText = ChildText(call.soap.body, kEventsNs, "Timeout");
             const std::optional<double> timeout = ParseDuration(timeoutText);
             const std::string limitText = ChildText(call.soap.body, kEventsNs, "MessageLimit");
             // The tests run from left to right. Fewer than ten digits means at most 999999999,
             // which fits an int, so std::stoi() can't throw once it is reached.
             const bool limitGood = !limitText.empty() && limitText.size() < 10 &&
                                    limitText.find_first_not_of("0123456789") == std::string::npos &&
                                    std::stoi(limitText) > 0;
             // Tested before the hub is called, so a malformed request neither waits nor takes
             // messages out of the queue.
             if (!timeout || !limitGood || *timeout > kMaxPullTimeout) {
                 Throw("env:Sender", "ter:InvalidArgVal",
                       fmt::format("PullMessages needs a Timeout (xs:duration, at most {} seconds) and a MessageLimit "
                                   "of at least 1",
                                   kMaxPullTimeout),
                       fmt::format("<tev:PullMessagesFaultResponse><tev:MaxTimeout>PT{}S</tev:MaxTimeout>"
                                   "<tev:MaxMessageLimit>{}</tev:MaxMessageLimit></tev:PullMessagesFaultResponse>",
                                   kMaxPullTimeout, kMaxMessageLimit));
             }
             // A MessageLimit of 500 becomes 100; the remaining messages stay queued for the next
             // pull.
             const size_t limit = std::min<size_t>(std::stoul(limitText), kMaxMessageLimit);
             std::vector<NotificationPtr> messages;
             double termination = 0.0;
             // Blocks this server thread until messages arrive or the time is up. Seconds become
             // whole milliseconds, so 1.5 is passed as 1500.
             const auto outcome =
                 hub_.Pull(call.subscription, std::chrono::milliseconds(static_cast<int64_t>(*timeout * 1000.0)), limit,
                           messages, termination);
             // The outcomes other than kDone are turned into faults here, so the code below can
             // rely on a pull that was carried out.
             if (outcome == EventHub::Outcome::kUnknown) {
                 UnknownSubscription();
             }
             if (outcome == EventHub::Outcome::kBusy) {
                 Throw("env:Receiver", "ter:Action", "another PullMessages is already waiting on this subscription");
             }
             if (outcome == EventHub::Outcome::kStopped) {
                 Throw("env:Receiver", "ter:Action", "the device is stopping");
             }
             std::string body = fmt::format(
                 "<tev:PullMessagesResponse><tev:CurrentTime>{}</tev:CurrentTime>"
                 "<tev:TerminationTime>{}</tev:TerminationTime>",
                 FormatUtc(UnixNow()), FormatUtc(termination));
             // The messages are finished XML shared between queues, so they are appended
             // unchanged. When none were taken, the response holds just the two times.
             for (const NotificationPtr& m : messages) {
                 body += m->xml;
             }
             body += "</tev:PullMessagesResponse>";
             return Answer{tevAction + "PullPointSubscription/PullMessagesResponse", body};
         }});
    // The response itself is empty; the current property values are put in the subscription's
    // queue and arrive with the next pull or push.
    operations_.push_back({kEventsNs, "SetSynchronizationPoint", false, [this, tevAction](const Call& call) {
                               if (hub_.Synchronize(call.subscription) != EventHub::Outcome::kDone) {
                                   UnknownSubscription();
                               }
                               return Answer{tevAction + "PullPointSubscription/SetSynchronizationPointResponse",
                                             "<tev:SetSynchronizationPointResponse/>"};
                           }});
    operations_.push_back(
        {kNotificationNs, "Renew", false, [this](const Call& call) {
             const XmlElement* e = call.soap.body->Child(kNotificationNs, "TerminationTime");
             const double now = UnixNow();
             // Renewing without a time gives 60 seconds from now. It replaces the old end and
             // isn't added to it, so it may even shorten a longer grant.
             std::optional<double> t = now + kDefaultTermination;
             if (e != nullptr && !e->Trimmed().empty()) {
                 t = ParseAbsoluteOrRelative(e->Trimmed(), now);
             }
             if (!t || *t <= now) {
                 Throw("env:Sender", "ter:InvalidArgVal", "TerminationTime is malformed or lies in the past",
                       BaseFaultDetail("wsnt:UnacceptableTerminationTimeFault", TerminationRange(now)));
             }
             // Limited in the same way as a new subscription, and the response names this value
             // instead of the one asked for.
             const double granted = std::min(*t, now + kMaxTermination);
             if (hub_.Renew(call.subscription, granted) != EventHub::Outcome::kDone) {
                 UnknownSubscription();
             }
             return Answer{"http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/RenewResponse",
                           fmt::format("<wsnt:RenewResponse><wsnt:TerminationTime>{}</wsnt:TerminationTime>"
                                       "<wsnt:CurrentTime>{}</wsnt:CurrentTime></wsnt:RenewResponse>",
                                       FormatUtc(granted), FormatUtc(now))};
         }});
    // Works for pull points and pushed subscriptions alike, as the path's id is all it needs.
    operations_.push_back({kNotificationNs, "Unsubscribe", false, [this](const Call& call) {
                               if (hub_.Unsubscribe(call.subscription) != EventHub::Outcome::kDone) {
                                   UnknownSubscription();
                               }
                               return Answer{
                                   "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeResponse",
                                   "<wsnt:UnsubscribeResponse/>"};
                           }});
}

// --- media service --------------------------------------------------------------

void Device::NeedStream() const {
    // Every media operation except GetServiceCapabilities calls this first, so an unconfigured
    // stream gives one consistent fault instead of profiles with an empty address.
    if (config_.stream.uri.empty()) {
        Throw("env:Receiver", "ter:ActionNotSupported",
              "no video stream is configured for this camera (upflow-watch --onvif-stream-uri)");
    }
}

// The caller chooses the element name, because the same content appears inside a profile and as a
// list entry of its own. The bounds cover the whole picture, from 0,0 to the configured width and
// height.
std::string Device::VideoSourceConfigurationXml(const char* element) const {
    return fmt::format(
        "<{0} token=\"{1}\"><tt:Name>{1}</tt:Name><tt:UseCount>1</tt:UseCount>"
        "<tt:SourceToken>{2}</tt:SourceToken><tt:Bounds x=\"0\" y=\"0\" width=\"{3}\" height=\"{4}\"/>"
        "</{0}>",
        element, tokens_.videoSourceConfiguration, tokens_.videoSource, config_.stream.width, config_.stream.height);
}

// The multicast part is filled with neutral values, in line with the capabilities, which say
// RTPMulticast is false.
std::string Device::VideoEncoderConfigurationXml(const char* element) const {
    return fmt::format(
        "<{0} token=\"VideoEncoderConfiguration_1\"><tt:Name>VideoEncoderConfiguration_1</tt:Name>"
        "<tt:UseCount>1</tt:UseCount><tt:Encoding>{1}</tt:Encoding><tt:Resolution><tt:Width>{2}"
        "</tt:Width><tt:Height>{3}</tt:Height></tt:Resolution><tt:Quality>5</tt:Quality>"
        "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address>"
        "</tt:Address><tt:Port>0</tt:Port><tt:TTL>1</tt:TTL><tt:AutoStart>false</tt:AutoStart>"
        "</tt:Multicast><tt:SessionTimeout>PT60S</tt:SessionTimeout></{0}>",
        element, config_.stream.encoding, config_.stream.width, config_.stream.height);
}

// The one fixed profile, joining the video source, encoder and analytics configurations under the
// tokens that the events use. GetProfile edits the outer tags by position, so the text must begin
// and end with exactly trt:Profiles.
std::string Device::ProfileXml() const {
    return fmt::format(
        "<trt:Profiles token=\"Profile_1\" fixed=\"true\"><tt:Name>upflow</tt:Name>{}{}"
        "<tt:VideoAnalyticsConfiguration token=\"{}\"><tt:Name>upflow</tt:Name><tt:UseCount>1</tt:UseCount>"
        "<tt:AnalyticsEngineConfiguration/><tt:RuleEngineConfiguration><tt:Rule Name=\"{}\" "
        "Type=\"tt:CellMotionDetector\"><tt:Parameters/></tt:Rule></tt:RuleEngineConfiguration>"
        "</tt:VideoAnalyticsConfiguration></trt:Profiles>",
        VideoSourceConfigurationXml("tt:VideoSourceConfiguration"),
        VideoEncoderConfigurationXml("tt:VideoEncoderConfiguration"), tokens_.analyticsConfiguration, tokens_.rule);
}

void Device::AddMediaOperations() {
    const std::string trt = "http://www.onvif.org/ver10/media/wsdl/";
    // The media counterpart of the helper in AddDeviceOperations(); only the namespace differs.
    auto add = [this](const char* name, bool preAuth, Handler h) {
        operations_.push_back({kMediaNs, name, preAuth, std::move(h)});
    };
    const auto response = [trt](const char* name, std::string body) {
        return Answer{trt + name + "Response", fmt::format("<trt:{0}Response>{1}</trt:{0}Response>", name, body)};
    };
    add("GetServiceCapabilities", true, [this, response](const Call&) {
        return response("GetServiceCapabilities",
                        fmt::format("<trt:Capabilities SnapshotUri=\"{}\"><trt:ProfileCapabilities "
                                    "MaximumNumberOfProfiles=\"1\"/><trt:StreamingCapabilities RTPMulticast=\"false\" "
                                    "RTP_TCP=\"true\" RTP_RTSP_TCP=\"true\"/></trt:Capabilities>",
                                    Bool(!config_.snapshotUri.empty())));
    });
    add("GetProfiles", false, [this, response](const Call&) {
        NeedStream();
        return response("GetProfiles", ProfileXml());
    });
    // A missing ProfileToken reads as empty and is refused like a wrong one. Comes after
    // NeedStream(), so a device without a stream reports that first.
    const auto checkProfile = [](const Call& call) {
        const std::string token = ChildText(call.soap.body, kMediaNs, "ProfileToken");
        if (token != "Profile_1") {
            Throw("env:Sender", "ter:InvalidArgVal", "no profile '" + token + "' (the one profile is Profile_1)");
        }
    };
    add("GetProfile", false, [this, response, checkProfile](const Call& call) {
        NeedStream();
        checkProfile(call);
        std::string profile = ProfileXml();
        // GetProfile returns the element in the singular. The 13 characters of the opening name
        // are replaced at the front; the closing tag, 15 characters long, is then located from the
        // end, so the changed length doesn't matter.
        profile.replace(0, std::string("<trt:Profiles").size(), "<trt:Profile");
        profile.replace(profile.size() - std::string("</trt:Profiles>").size(), std::string::npos, "</trt:Profile>");
        return response("GetProfile", profile);
    });
    add("GetVideoSources", false, [this, response](const Call&) {
        NeedStream();
        return response(
            "GetVideoSources",
            fmt::format("<trt:VideoSources token=\"{}\"><tt:Framerate>25</tt:Framerate><tt:Resolution>"
                        "<tt:Width>{}</tt:Width><tt:Height>{}</tt:Height></tt:Resolution></trt:VideoSources>",
                        tokens_.videoSource, config_.stream.width, config_.stream.height));
    });
    add("GetVideoSourceConfigurations", false, [this, response](const Call&) {
        NeedStream();
        return response("GetVideoSourceConfigurations", VideoSourceConfigurationXml("trt:Configurations"));
    });
    add("GetVideoEncoderConfigurations", false, [this, response](const Call&) {
        NeedStream();
        return response("GetVideoEncoderConfigurations", VideoEncoderConfigurationXml("trt:Configurations"));
    });
    add("GetVideoEncoderConfiguration", false, [this, response](const Call& call) {
        NeedStream();
        const std::string token = ChildText(call.soap.body, kMediaNs, "ConfigurationToken");
        if (token != "VideoEncoderConfiguration_1") {
            Throw("env:Sender", "ter:InvalidArgVal", "no video encoder configuration '" + token + "'");
        }
        return response("GetVideoEncoderConfiguration", VideoEncoderConfigurationXml("trt:Configuration"));
    });
    // The address is escaped because a stream URI often has a query, and a bare ampersand would
    // make the response malformed XML.
    const auto mediaUri = [](const std::string& uri) {
        return "<trt:MediaUri><tt:Uri>" + XmlEscape(uri) +
               "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false"
               "</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri>";
    };
    add("GetStreamUri", false, [this, response, checkProfile, mediaUri](const Call& call) {
        NeedStream();
        checkProfile(call);
        return response("GetStreamUri", mediaUri(config_.stream.uri));
    });
    add("GetSnapshotUri", false, [this, response, checkProfile, mediaUri](const Call& call) {
        NeedStream();
        checkProfile(call);
        // The capabilities derive their SnapshotUri flag from the same test, so clients that read
        // them know beforehand that this would fail.
        if (config_.snapshotUri.empty()) {
            Throw("env:Receiver", "ter:ActionNotSupported",
                  "no snapshot is served (upflow-watch --http serves /snapshot.jpg)");
        }
        return response("GetSnapshotUri", mediaUri(config_.snapshotUri));
    });
}

}  // namespace

bool OnvifBuiltIn() { return true; }

// If Start() throws, the finished Device is destroyed on the way out and its destructor ends
// whatever had been started. The caller owns the result, and letting go of it stops the device.
std::unique_ptr<OnvifDevice> StartOnvifDevice(const OnvifConfig& config) {
    auto device = std::make_unique<Device>(config);
    device->Start();
    return device;
}

}  // namespace upflow::tools
