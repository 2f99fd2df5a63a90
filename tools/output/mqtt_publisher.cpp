// The MQTT publisher, on libmosquitto with a network thread of its own: the
// thread connects, runs the library's loop in slices of 100 ms (which pings
// the broker), and connects again after a failed attempt or a loss (1 s, then
// doubling up to 8 s between attempts), from the first attempt on: a broker
// that is down when the tool starts is tried again like one that was lost.
// The frame loop only queues messages. The thread is ours rather than the
// library's so that every wait has an end the tool decides: an attempt that
// gets no MQTT answer (a port that speaks something else) is dropped after
// kAttemptWait, the timeout is watched even while no frame comes, and the
// tool's end never waits on a connect or a handshake.
//
// Delivery: events go out with QoS 1 (at least once). While the broker cannot
// be reached, up to kQueueCapacity event messages wait here, in order; beyond
// that the oldest waiting event is dropped for each new one, and the number
// dropped is reported once the broker is back. With an outbox (upflow-watch
// --history-db) event messages wait there instead, on storage, for as long as
// it takes and across restarts: the network thread sends them in order from
// it, at most kOutboxWindow unacknowledged at a time, read kOutboxBatch at a
// time, so that memory stays bounded however many wait; each goes from the
// outbox once the broker acknowledged it. Only what the outbox could not
// keep (its storage failed) waits in memory, as without one.
//
// What happens to the connection is reported as it happens, on standard error
// from the library's thread, and as notices the frame loop prints on the
// event stream. Failures that retrying cannot mend end the run: credentials
// refused, a broker certificate that fails verification (TLS), and with a
// timeout a broker that never answers. The first connect is awaited a few
// seconds at the start, so that these end it before the first frame; later,
// the tool is told through the config's `failed` hook, so that a run that
// waits for frames ends too. The object count, the motion state, the
// pipeline's state (upflow-watch), the latest picture and the availability
// are state, not history: they are not queued, the current values are sent
// again (retained) on every connect. A message in flight when the connection
// drops can arrive twice.
//
// With discovery, Home Assistant's configs go out (retained) on every connect,
// before "online", and again whenever Home Assistant announces on its status
// topic that it (re)started: it may have lost what it had read.
#include <mosquitto.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <cstring>
#include <string_view>
#include <thread>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "output/event_publisher.h"
#include "output/home_assistant_discovery.h"
#include "base/tool_error.h"

namespace upflow::tools {
namespace {

constexpr size_t kQueueCapacity = 1000;
constexpr size_t kOutboxWindow = 100;
constexpr int kOutboxBatch = 50;
constexpr int kQos = 1;
constexpr int kKeepAliveSeconds = 30;
constexpr auto kFinishWait = std::chrono::seconds(10);
constexpr auto kFirstAnswerWait = std::chrono::seconds(5);
// An attempt whose connection is open but that has had no answer to its
// CONNECT (or its TLS handshake) for this long is dropped and tried again.
constexpr auto kAttemptWait = std::chrono::seconds(10);
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLongestRetry = std::chrono::seconds(8);
constexpr int kLoopSliceMs = 100;
constexpr auto kCloseWait = std::chrono::seconds(1);
// What a port that takes the connection but gives no MQTT answer most often
// is.
constexpr const char* kOtherProtocol =
    " (does the port speak what was asked? mqtts:// and --mqtt-cafile for a TLS port, neither for a plain one)";

using Clock = std::chrono::steady_clock;

class LibraryUse {
public:
    LibraryUse() { mosquitto_lib_init(); }
    ~LibraryUse() { mosquitto_lib_cleanup(); }
};

class MqttPublisher final : public EventPublisher {
public:
    MqttPublisher(const MqttConfig& config, const std::string& tool) : config_(config), tool_(tool) {
        if (!config.discoveryPrefix.empty()) {
            discovery_ = DiscoveryMessages(config, tool);
        }
        static LibraryUse library;
        client_ = mosquitto_new(config.clientId.c_str(), /*clean_session=*/true, this);
        if (client_ == nullptr) {
            throw ToolError("--mqtt: cannot create an MQTT client");
        }
        if (!config.username.empty() &&
            mosquitto_username_pw_set(client_, config.username.c_str(),
                                      config.password.empty() ? nullptr : config.password.c_str()) != MOSQ_ERR_SUCCESS) {
            Fail("cannot set the MQTT user name");
        }
        const std::string available = config.Base() + "/available";
        if (mosquitto_will_set(client_, available.c_str(), 7, "offline", kQos, /*retain=*/true) != MOSQ_ERR_SUCCESS) {
            Fail("cannot set the last will");
        }
        if (!config.caFile.empty()) {
            const char* cert = config.certFile.empty() ? nullptr : config.certFile.c_str();
            const char* key = config.keyFile.empty() ? nullptr : config.keyFile.c_str();
            const int rc = mosquitto_tls_set(client_, config.caFile.c_str(), nullptr, cert, key, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                Fail(std::string("cannot use the TLS files: ") + mosquitto_strerror(rc));
            }
        }
        mosquitto_log_callback_set(client_, OnLog);
        mosquitto_connect_callback_set(client_, OnConnect);
        mosquitto_disconnect_callback_set(client_, OnDisconnect);
        mosquitto_publish_callback_set(client_, OnPublish);
        mosquitto_message_callback_set(client_, OnMessage);
        // Publishing from the frame loop queues the packet and wakes our
        // network thread, which alone writes the socket.
        mosquitto_threaded_set(client_, true);
        outbox_ = config.outbox;
        if (outbox_ != nullptr) {
            outbox_->OnKept([this] {
                std::lock_guard lock(mutex_);
                outboxMore_ = true;
                Flush();
            });
        }
        started_at_ = Clock::now();
        if (config.clearToNetwork) {
            std::lock_guard lock(mutex_);
            Notice("plaintext", fmt::format("events{} go to {}:{} in the clear, readable on the network; use TLS "
                                            "(mqtts:// and --mqtt-cafile FILE)",
                                            config.snapshots ? " and pictures" : "", config.host, config.port));
        }
        // The first attempt here, so that a host name that does not resolve
        // ends the run at once; a refused connection is tried again.
        const int rc = mosquitto_connect_async(client_, config.host.c_str(), config.port, kKeepAliveSeconds);
        if (rc == MOSQ_ERR_EAI || rc == MOSQ_ERR_INVAL) {
            Fail("cannot resolve '" + config.host + "': " + mosquitto_strerror(rc));
        }
        Attempted(rc, errno);
        try {
            network_ = std::thread([this] { NetworkLoop(); });
        } catch (const std::system_error&) {
            Fail("cannot start the MQTT network thread");
        }
        std::unique_lock lock(mutex_);
        Clock::duration wait = kFirstAnswerWait;
        if (config_.timeout > 0.0) {
            wait = std::min<Clock::duration>(wait, Seconds(config_.timeout) + std::chrono::milliseconds(50));
        }
        // In slices, so that a signal ends the wait.
        const Clock::time_point until = started_at_ + wait;
        while (!(connected_ || attempts_ > 0 || !fatal_.empty() || !tlsError_.empty()) && Clock::now() < until &&
               !(config_.interrupted && config_.interrupted())) {
            done_.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(kLoopSliceMs)));
        }
        lock.unlock();
        try {
            std::vector<std::string> notices = TakeNotices();
            std::lock_guard again(mutex_);
            notices_.insert(notices_.begin(), notices.begin(), notices.end());  // kept for the stream
        } catch (const ToolError&) {
            Close();
            mosquitto_destroy(client_);
            client_ = nullptr;
            throw;
        }
    }

    ~MqttPublisher() override {
        if (outbox_ != nullptr) {
            outbox_->OnKept({});
        }
        Close();
        if (outbox_ != nullptr) {
            outbox_->Settle(true);
        }
        mosquitto_destroy(client_);
    }

    std::vector<std::string> TakeNotices() override {
        std::lock_guard lock(mutex_);
        CheckFatal();
        if (!fatal_.empty()) {
            throw ToolError("MQTT: " + fatal_);
        }
        std::vector<std::string> notices;
        notices.swap(notices_);
        return notices;
    }

    void Frame(int64_t frame, double unixTime, const ObjectChanges& changes, size_t objectCount) override {
        std::unique_lock lock(mutex_);
        for (const TrackedObject& o : changes.left) {
            const auto start = starts_.find(o.id);
            Queue(o.eventId, EventMessage("end", o, frame, start != starts_.end() ? start->second : unixTime, unixTime));
            if (start != starts_.end()) {
                starts_.erase(start);
            }
        }
        for (const TrackedObject& o : changes.appeared) {
            starts_[o.id] = unixTime;
            const bool pictured = std::any_of(pictures_.begin(), pictures_.end(),
                                              [&](const Picture& p) { return p.id == o.id; });
            Queue(o.eventId, EventMessage("new", o, frame, unixTime, -1.0, nullptr,
                               pictured ? config_.Base() + "/snapshot" : std::string()));
        }
        Flush();
        if (objectCount != count_) {
            count_ = objectCount;
            if (connected_) {
                SendCount(false);  // after the events that changed it
            }
        }
        // The pictures after their events. Only the newest is state: one
        // that cannot go now waits alone for the next connect.
        for (Picture& p : pictures_) {
            if (!connected_ || !SendPicture(p.jpeg)) {
                unsentPicture_ = std::move(p.jpeg);
            }
        }
        pictures_.clear();
    }

    void Snapshot(const TrackedObject& object, std::span<const uint8_t> jpeg) override {
        std::lock_guard lock(mutex_);
        pictures_.push_back({object.id, std::vector<uint8_t>(jpeg.begin(), jpeg.end())});
    }

    void Shutdown(int64_t frame, double unixTime, const std::vector<TrackedObject>& objects, const char* reason,
                  std::optional<double> noticedUnixTime) override {
        std::unique_lock lock(mutex_);
        for (const TrackedObject& o : objects) {
            const auto start = starts_.find(o.id);
            Queue(o.eventId, EventMessage("end", o, frame, start != starts_.end() ? start->second : unixTime,
                                          unixTime, reason, {}, noticedUnixTime));
        }
        starts_.clear();
        Flush();
        if (count_ != 0) {
            count_ = 0;
            if (connected_) {
                SendCount(false);
            }
        }
    }

    void Status(const std::string& state) override {
        std::lock_guard lock(mutex_);
        status_ = state;
        if (connected_) {
            SendStatus();
        }
    }

    void Finish() override {
        std::unique_lock lock(mutex_);
        // Give a broker that is down a moment to come back for what waits to
        // be delivered, and what is in flight time to be acknowledged. With
        // nothing waiting there is nothing to wait for: a signal ends the run
        // at once then, connected or not.
        // What waits in an outbox is kept for the next run: it is waited for
        // only while the broker is there.
        const auto deadline = Clock::now() + kFinishWait;
        done_.wait_until(lock, deadline, [this] {
            CheckFatal();
            const bool outboxDone = outbox_ == nullptr || !connected_ ||
                                    (outboxInFlight_.empty() && outbox_->After(outboxSent_, 1).empty());
            return !fatal_.empty() || (queue_.empty() && inFlight_.empty() && outboxDone);
        });
        if (!fatal_.empty()) {
            const std::string fatal = fatal_;
            lock.unlock();
            Close();
            throw ToolError("MQTT: " + fatal);
        }
        const size_t undelivered = queue_.size() + inFlight_.size() + dropped_;
        const bool wasConnected = connected_;
        if (connected_) {
            int mid = 0;
            if (mosquitto_publish(client_, &mid, (config_.Base() + "/available").c_str(), 7, "offline", kQos,
                                  /*retain=*/true) == MOSQ_ERR_SUCCESS) {
                inFlight_.insert(mid);
                done_.wait_until(lock, Clock::now() + std::chrono::seconds(2),
                                 [this, mid] { return !connected_ || inFlight_.count(mid) == 0; });
            }
        }
        lock.unlock();
        Close();
        if (outbox_ != nullptr) {
            outbox_->Settle(true);
            if (const int64_t waiting = outbox_->messagesWaiting(); waiting > 0) {
                std::fprintf(stderr, "%s: MQTT: %lld event message(s) for %s:%d wait in --history-db; the next run "
                             "sends them\n", tool_.c_str(), static_cast<long long>(waiting), config_.host.c_str(),
                             config_.port);
            }
        }
        if (undelivered > 0) {
            throw ToolError(fmt::format("MQTT: {} event message(s) for {}:{} were not delivered{}", undelivered,
                                        config_.host, config_.port,
                                        wasConnected ? "" : " (the broker was not reachable at the end)"));
        }
    }

private:
    [[noreturn]] void Fail(const std::string& what) {
        mosquitto_destroy(client_);
        client_ = nullptr;
        throw ToolError("--mqtt: " + what);
    }

    static Clock::duration Seconds(double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    // Ends the network thread: a connected client says DISCONNECT first
    // (the broker then drops the last will); an attempt under way is simply
    // abandoned. Bounded: the thread gives up on the goodbye after
    // kCloseWait.
    void Close() {
        if (!network_.joinable()) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            closeBy_ = Clock::now() + kCloseWait;
            if (connected_) {
                mosquitto_disconnect(client_);
            }
            done_.notify_all();
        }
        network_.join();
    }

    // The result of starting an attempt (`rc`, with `error` the errno after
    // it). Mutex held, or in the constructor before the thread runs.
    void Attempted(int rc, int error) {
        attemptStart_ = Clock::now();
        answered_ = false;
        tcpConnected_ = false;
        if (rc == MOSQ_ERR_SUCCESS) {
            socketOpen_ = true;
            return;
        }
        AttemptFailed(FailureText(rc, error, false));
    }

    // What ended an attempt before any MQTT answer. A reset, a broken pipe or
    // a lost connection comes only from a peer that took the connection, even
    // when it came before a slice saw the socket connected (on a busy machine
    // the library can meet the reset while it still sends CONNECT).
    static std::string FailureText(int rc, int error, bool tcpConnected) {
        const bool peerClosed =
            rc == MOSQ_ERR_CONN_LOST || (rc == MOSQ_ERR_ERRNO && (error == ECONNRESET || error == EPIPE));
        if (tcpConnected || peerClosed) {
            return "the connection closed before an MQTT answer" + std::string(kOtherProtocol);
        }
        return rc == MOSQ_ERR_ERRNO ? ErrnoText(error) : mosquitto_strerror(rc);
    }

    // An attempt ended without a connection: a notice the first time in a
    // row, and the next attempt after the current pause, which then doubles.
    // Mutex held.
    void AttemptFailed(const std::string& why) {
        socketOpen_ = false;
        ++attempts_;
        done_.notify_all();
        lastFailure_ = why;
        if (!answered_ && !unreachableReported_) {
            Notice("unreachable", fmt::format("{}:{} cannot be reached: {}; trying again", config_.host,
                                              config_.port, why));
            unreachableReported_ = true;
        }
        nextAttempt_ = Clock::now() + retry_;
        retry_ = std::min<Clock::duration>(retry_ * 2, kLongestRetry);
    }

    // Turns a timeout that has passed without a first connection, or a
    // failed first handshake, into the run's failure. Mutex held.
    void CheckFatal() {
        if (fatal_.empty() && config_.timeout > 0.0 && !everConnected_ &&
            Clock::now() - started_at_ >= Seconds(config_.timeout)) {
            std::string why = lastFailure_;
            if (socketOpen_ && tcpConnected_ && !answered_) {
                why = "the port took the connection but gave no MQTT answer" + std::string(kOtherProtocol);
            }
            fatal_ = fmt::format("{}:{} did not answer within {} s (--mqtt-timeout){}", config_.host, config_.port,
                                 config_.timeout, why.empty() ? "" : "; the last attempt: " + why);
        }
        if (fatal_.empty() && !everConnected_ && !tlsError_.empty()) {
            // The handshake of the first connect failed: the broker's
            // certificate does not verify against the CA given, or the port
            // does not speak TLS.
            fatal_ = fmt::format("TLS with {}:{} failed: {}{}", config_.host, config_.port, tlsError_,
                                 tlsError_.find("certificate verify failed") == std::string::npos ? kOtherProtocol
                                                                                                   : "");
        }
    }

    // How far the socket of the attempt under way got. The library does not
    // say when a TLS attempt's TCP connect fails (its handshake just waits),
    // so the socket is asked: connected, failed (with why), or neither yet.
    struct TcpState {
        bool connected = false;
        int error = 0;
    };
    TcpState Tcp() const {
        TcpState state;
        const int fd = mosquitto_socket(client_);
        if (fd < 0) {
            return state;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            state.connected = true;
            return state;
        }
        pollfd ready{fd, POLLOUT, 0};
        if (poll(&ready, 1, 0) == 1 && (ready.revents & (POLLERR | POLLHUP)) != 0) {
            int error = 0;
            socklen_t size = sizeof(error);
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            state.error = error != 0 ? error : ECONNREFUSED;
        }
        return state;
    }

    // The network thread: attempts, the library's loop, and the pauses
    // between attempts, until Close().
    void NetworkLoop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            CheckFatal();
            if (!fatal_.empty()) {
                // Nothing more to try: the tool ends on it.
                if (!failureReported_) {
                    failureReported_ = true;
                    if (config_.failed) {
                        lock.unlock();
                        config_.failed();
                        lock.lock();
                    }
                }
                done_.notify_all();
                if (closing_) {
                    return;
                }
                done_.wait_for(lock, std::chrono::milliseconds(kLoopSliceMs));
                continue;
            }
            if (closing_ && (!socketOpen_ || !connected_ || Clock::now() >= closeBy_)) {
                return;
            }
            if (!socketOpen_) {
                if (Clock::now() < nextAttempt_) {
                    const Clock::time_point slice = Clock::now() + std::chrono::milliseconds(kLoopSliceMs);
                    done_.wait_until(lock, std::min(nextAttempt_, slice));
                    continue;
                }
                lock.unlock();
                errno = 0;
                const int rc = mosquitto_reconnect_async(client_);
                const int error = errno;
                lock.lock();
                Attempted(rc, error);
                continue;
            }
            if (!connected_ && Clock::now() - attemptStart_ >= kAttemptWait) {
                // The port took the connection and said nothing we
                // understand; the next attempt closes this socket.
                AttemptFailed(fmt::format("no MQTT answer within {} s{}",
                                          std::chrono::duration_cast<std::chrono::seconds>(kAttemptWait).count(),
                                          tcpConnected_ ? kOtherProtocol : ""));
                continue;
            }
            lock.unlock();
            errno = 0;
            const int rc = mosquitto_loop(client_, kLoopSliceMs, 1);
            const int error = errno;
            const TcpState tcp = rc == MOSQ_ERR_SUCCESS ? Tcp() : TcpState{};
            if (outbox_ != nullptr) {
                outbox_->Settle(false);
            }
            lock.lock();
            if (connected_ && outbox_ != nullptr) {
                Flush();  // what the acknowledgements made room for
            }
            if (rc == MOSQ_ERR_SUCCESS) {
                tcpConnected_ = tcpConnected_ || tcp.connected;
                if (tcp.error != 0 && socketOpen_ && !connected_ && !closing_) {
                    AttemptFailed(FailureText(MOSQ_ERR_ERRNO, tcp.error, tcpConnected_));
                }
                continue;
            }
            if (!socketOpen_) {
                continue;
            }
            if (closing_) {
                socketOpen_ = false;
                continue;
            }
            if (connected_ || answered_) {
                // A connection that was up (OnDisconnect said "lost"), or a
                // refusal already reported: the next attempt after the pause.
                connected_ = false;
                AttemptFailed(mosquitto_strerror(rc));
                continue;
            }
            AttemptFailed(FailureText(rc, error, tcpConnected_));
        }
    }

    // An event message: into the outbox, or the memory queue. Mutex held.
    void Queue(const std::string& eventId, std::string message) {
        if (outbox_ != nullptr) {
            outbox_->Put(eventId, std::move(message));
        } else {
            Queue(std::move(message));
        }
    }

    // Called with the mutex held.
    void Queue(std::string message) {
        if (queue_.size() >= kQueueCapacity) {
            queue_.pop_front();  // the oldest waiting event goes first
            ++dropped_;
        }
        queue_.push_back(std::move(message));
    }

    // Sends the waiting events while connected; called with the mutex held.
    void Flush() {
        const std::string topic = config_.Base() + "/events";
        if (outbox_ != nullptr) {
            for (std::string& message : outbox_->TakeUnkept()) {
                Queue(std::move(message));
            }
            SendFromOutbox(topic);
        }
        while (connected_ && !queue_.empty()) {
            int mid = 0;
            const std::string& message = queue_.front();
            const int rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(message.size()),
                                             message.data(), kQos, /*retain=*/false);
            if (rc != MOSQ_ERR_SUCCESS) {
                break;  // lost the connection meanwhile: stays queued, sent again after the reconnect
            }
            inFlight_.insert(mid);
            sentEvents_.emplace_back(mid, std::move(queue_.front()));
            queue_.pop_front();
        }
        if (connected_ && dropped_ > 0) {
            Notice("dropped", fmt::format("{} event message(s) dropped while {}:{} could not be reached", dropped_,
                                          config_.host, config_.port),
                   static_cast<int64_t>(dropped_));
            dropped_ = 0;
        }
        if (outbox_ != nullptr) {
            if (const int64_t removed = outbox_->TakeDropped(); removed > 0) {
                Notice("dropped",
                       fmt::format("{} event message(s) waiting for {}:{} were removed with their events by the "
                                   "history's retention before they could be sent",
                                   removed, config_.host, config_.port),
                       removed);
            }
        }
    }

    // The next kept messages, in order, while fewer than kOutboxWindow are
    // unacknowledged. Mutex held.
    void SendFromOutbox(const std::string& topic) {
        while (outboxMore_ && connected_ && outboxInFlight_.size() < kOutboxWindow) {
            const size_t asked = std::min<size_t>(kOutboxBatch, kOutboxWindow - outboxInFlight_.size());
            const std::vector<EventOutbox::Message> batch = outbox_->After(outboxSent_, static_cast<int>(asked));
            outboxMore_ = batch.size() == asked;
            for (const EventOutbox::Message& m : batch) {
                int mid = 0;
                if (mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(m.payload.size()),
                                      m.payload.data(), kQos, /*retain=*/false) != MOSQ_ERR_SUCCESS) {
                    return;  // lost the connection meanwhile: sent after the reconnect
                }
                outboxInFlight_[mid] = m.sequence;
                outboxSent_ = m.sequence;
            }
        }
    }

    // The retained state: online, the pipeline's state, the current count
    // and motion, and a picture that could not be sent before. Mutex held.
    void SendState() {
        const std::string available = config_.Base() + "/available";
        mosquitto_publish(client_, nullptr, available.c_str(), 6, "online", kQos, /*retain=*/true);
        SendStatus();
        SendCount(true);
        if (!unsentPicture_.empty() && SendPicture(unsentPicture_)) {
            unsentPicture_.clear();
        }
    }

    // The pipeline's state, once the tool has told one. Mutex held.
    void SendStatus() {
        if (!status_.empty()) {
            mosquitto_publish(client_, nullptr, (config_.Base() + "/status").c_str(), static_cast<int>(status_.size()),
                              status_.data(), kQos, /*retain=*/true);
        }
    }

    // The count, and the motion state when it changed (or `always`).
    void SendCount(bool always) {
        const std::string count = std::to_string(count_);
        mosquitto_publish(client_, nullptr, (config_.Base() + "/objects").c_str(), static_cast<int>(count.size()),
                          count.data(), kQos, /*retain=*/true);
        const bool motion = count_ > 0;
        if (always || motion != motionSent_) {
            mosquitto_publish(client_, nullptr, (config_.Base() + "/motion").c_str(), motion ? 2 : 3,
                              motion ? "ON" : "OFF", kQos, /*retain=*/true);
            motionSent_ = motion;
        }
    }

    // Awaited like the events, so that the last picture is out before the
    // tool says offline. Mutex held.
    bool SendPicture(const std::vector<uint8_t>& jpeg) {
        int mid = 0;
        if (mosquitto_publish(client_, &mid, (config_.Base() + "/snapshot").c_str(), static_cast<int>(jpeg.size()),
                              jpeg.data(), kQos, /*retain=*/true) != MOSQ_ERR_SUCCESS) {
            return false;
        }
        inFlight_.insert(mid);
        return true;
    }

    // Home Assistant's configs, and the subscription to its status (a clean
    // session forgets it with every connect). Mutex held.
    void SendDiscovery() {
        for (const DiscoveryMessage& m : discovery_) {
            mosquitto_publish(client_, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                              m.payload.data(), kQos, /*retain=*/true);
        }
    }

    // A state change: a line on standard error now, a JSON notice for the
    // stream. Mutex held.
    void Notice(const char* state, const std::string& text, int64_t count = -1) {
        std::fprintf(stderr, "%s: MQTT: %s\n", tool_.c_str(), text.c_str());
        nlohmann::ordered_json j;
        j["type"] = "mqtt";
        j["state"] = state;
        j["broker"] = fmt::format("{}:{}", config_.host, config_.port);
        if (count >= 0) {
            j["count"] = count;
        }
        j["message"] = text;
        notices_.push_back(j.dump());
    }

    static void OnLog(mosquitto*, void* self, int level, const char* text) {
        auto* p = static_cast<MqttPublisher*>(self);
        if (level == MOSQ_LOG_ERR && text != nullptr && std::strstr(text, "OpenSSL Error") != nullptr) {
            std::lock_guard lock(p->mutex_);
            p->tlsError_ = text;
            p->done_.notify_all();
        }
    }

    static void OnConnect(mosquitto*, void* self, int rc) {
        auto* p = static_cast<MqttPublisher*>(self);
        std::lock_guard lock(p->mutex_);
        ++p->attempts_;
        p->answered_ = true;
        if (rc != 0) {
            // Bad user name or password, not authorised: asking again cannot help.
            if (rc == 4 || rc == 5) {
                p->fatal_ = fmt::format("{}:{} refused the credentials: {}", p->config_.host, p->config_.port,
                                        mosquitto_connack_string(rc));
            } else if (!p->refusalReported_) {
                p->Notice("unreachable", fmt::format("{}:{} refused the connection: {}", p->config_.host,
                                                     p->config_.port, mosquitto_connack_string(rc)));
                p->refusalReported_ = true;
            }
            p->done_.notify_all();
            return;
        }
        p->Notice("connected", fmt::format("connected to {}:{}{}", p->config_.host, p->config_.port,
                                           p->everConnected_ ? " again" : ""));
        p->connected_ = true;
        p->everConnected_ = true;
        p->retry_ = kFirstRetry;
        p->lastFailure_.clear();
        p->unreachableReported_ = false;
        p->refusalReported_ = false;
        if (!p->discovery_.empty()) {
            p->SendDiscovery();
            mosquitto_subscribe(p->client_, nullptr, DiscoveryStatusTopic(p->config_).c_str(), kQos);
        }
        p->SendState();
        if (p->outbox_ != nullptr && !p->outboxInFlight_.empty()) {
            // What had no acknowledgement on the last connection goes again,
            // from the oldest: sent twice at worst.
            int64_t oldest = INT64_MAX;
            for (const auto& [mid, sequence] : p->outboxInFlight_) {
                oldest = std::min(oldest, sequence);
            }
            p->outboxSent_ = oldest - 1;
            p->outboxInFlight_.clear();
        }
        p->outboxMore_ = true;
        // Event messages of the last connection without an acknowledgement
        // go again first: the library would send its own copies only after
        // what this connection sends, and the events would arrive out of
        // order. The library's copies may follow as repeats.
        for (auto sent = p->sentEvents_.rbegin(); sent != p->sentEvents_.rend(); ++sent) {
            p->inFlight_.erase(sent->first);
            p->queue_.push_front(std::move(sent->second));
        }
        p->sentEvents_.clear();
        p->Flush();
        p->done_.notify_all();
    }

    static void OnDisconnect(mosquitto*, void* self, int rc) {
        auto* p = static_cast<MqttPublisher*>(self);
        std::lock_guard lock(p->mutex_);
        const bool was = p->connected_;
        p->connected_ = false;
        if (was && rc != 0) {  // 0: the disconnect this tool asked for at its end
            p->Notice("lost", fmt::format("lost the connection to {}:{}: {}; trying again", p->config_.host,
                                          p->config_.port, mosquitto_strerror(rc)));
        }
        // An attempt that never connected is reported by the network loop,
        // which knows how far it got.
        p->done_.notify_all();
    }

    // Home Assistant's birth message: it (re)started and reads the configs
    // anew.
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
        auto* p = static_cast<MqttPublisher*>(self);
        constexpr std::string_view kOnline = "online";
        if (message == nullptr || message->topic == nullptr || message->payloadlen != static_cast<int>(kOnline.size()) ||
            std::memcmp(message->payload, kOnline.data(), kOnline.size()) != 0) {
            return;
        }
        std::lock_guard lock(p->mutex_);
        if (p->connected_ && !p->discovery_.empty() && DiscoveryStatusTopic(p->config_) == message->topic) {
            p->SendDiscovery();
            p->SendState();
        }
    }

    static void OnPublish(mosquitto*, void* self, int mid) {
        auto* p = static_cast<MqttPublisher*>(self);
        std::lock_guard lock(p->mutex_);
        p->inFlight_.erase(mid);
        const auto sent = std::find_if(p->sentEvents_.begin(), p->sentEvents_.end(),
                                       [mid](const auto& m) { return m.first == mid; });
        if (sent != p->sentEvents_.end()) {
            p->sentEvents_.erase(sent);
        }
        if (const auto kept = p->outboxInFlight_.find(mid); kept != p->outboxInFlight_.end()) {
            p->outbox_->Delivered(kept->second);
            p->outboxInFlight_.erase(kept);
        }
        p->done_.notify_all();
    }

    MqttConfig config_;
    std::string tool_;
    mosquitto* client_ = nullptr;
    std::thread network_;

    std::mutex mutex_;
    std::condition_variable done_;
    bool connected_ = false;
    bool refusalReported_ = false;
    bool everConnected_ = false;
    bool unreachableReported_ = false;
    int attempts_ = 0;  // answers and failures of connects so far
    // The network thread's state.
    bool closing_ = false;
    Clock::time_point closeBy_;
    bool socketOpen_ = false;     // an attempt or a connection is under way
    bool answered_ = false;       // the broker answered this attempt's CONNECT
    bool tcpConnected_ = false;   // this attempt's TCP connection was made
    bool failureReported_ = false;
    Clock::time_point attemptStart_;
    Clock::time_point nextAttempt_;
    Clock::duration retry_ = kFirstRetry;
    std::string lastFailure_;     // how the latest attempt failed
    std::string tlsError_;
    std::string fatal_;  // a failure retrying cannot mend
    std::vector<std::string> notices_;
    Clock::time_point started_at_;
    std::deque<std::string> queue_;
    std::set<int> inFlight_;
    // The memory queue's event messages sent on this connection and not yet
    // acknowledged, in the order sent: mid, message.
    std::deque<std::pair<int, std::string>> sentEvents_;
    size_t dropped_ = 0;
    EventOutbox* outbox_ = nullptr;
    std::map<int, int64_t> outboxInFlight_;  // mid: the kept message's sequence
    int64_t outboxSent_ = 0;                 // the last kept message sent
    bool outboxMore_ = true;                 // the outbox may hold messages not sent yet
    std::map<int64_t, double> starts_;  // start time of every object published now
    size_t count_ = 0;
    bool motionSent_ = false;
    std::string status_;  // the pipeline's state; empty: the tool tells none
    std::vector<DiscoveryMessage> discovery_;  // empty: no discovery
    struct Picture {
        int64_t id;
        std::vector<uint8_t> jpeg;
    };
    std::vector<Picture> pictures_;      // of objects appearing in the next frame
    std::vector<uint8_t> unsentPicture_;  // the newest that could not be sent
};

}  // namespace

bool MqttBuiltIn() { return true; }

std::unique_ptr<EventPublisher> OpenMqttPublisher(const MqttConfig& config, const std::string& tool) {
    return std::make_unique<MqttPublisher>(config, tool);
}

}  // namespace upflow::tools
