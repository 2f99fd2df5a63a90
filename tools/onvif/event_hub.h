// The event service's state: the motion properties and the object events as
// notification messages, and the subscriptions that take them (pull points
// and pushed ones), each with its own bounded queue. The watch's loop calls
// Frame() for every frame and pays for messages only when something changed;
// the server's threads pull, renew and end subscriptions. No HTTP here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "onvif/xml_tree.h"
#include "output/object_identities.h"

namespace upflow::tools::onvif {

// The topics this device raises, as bits of a subscription's filter.
enum TopicBit : uint32_t {
    kMotionAlarmTopic = 1,  // tns1:VideoSource/MotionAlarm, State
    kCellMotionTopic = 2,   // tns1:RuleEngine/CellMotionDetector/Motion, IsMotion
    kObjectTopic = 4,       // upflow:MotionTracker/Object, an object's appear and leave
    kAllTopics = 7,
};

// The tokens that the messages' Source items and the media service's profile
// share, so that a recorder can tie an event to the stream it records.
struct EventTokens {
    std::string videoSource = "VideoSource_1";
    std::string videoSourceConfiguration = "VideoSourceConfiguration_1";
    std::string analyticsConfiguration = "VideoAnalyticsConfiguration_1";
    std::string rule = "MotionDetectorRule";
};

// One wsnt:NotificationMessage, written once and shared by every queue.
struct Notification {
    TopicBit topic;
    std::string xml;
};
using NotificationPtr = std::shared_ptr<const Notification>;

// The wstop:TopicSet of GetEventProperties, with a tt:MessageDescription per topic.
std::string TopicSetXml();

// A subscription's filter from a wsnt:Filter element (null: every topic).
// Topic expressions in the Concrete and ConcreteSet dialects; on failure the
// name of the wsnt fault ("TopicExpressionDialectUnknownFault", ...) and a reason.
struct FilterError {
    std::string fault;
    std::string reason;
    std::string unknownNs, unknownName;  // InvalidFilterFault: the filter element not understood
};
std::optional<uint32_t> ReadFilter(const XmlElement* filter, FilterError& error);

struct HubLimits {
    size_t subscriptions = 16;       // at once, pull points and pushed together
    size_t queue = 64;               // messages waiting per subscription; the oldest goes first
    double maxTermination = 3600.0;  // seconds a subscription may be granted at a time
};

class EventHub {
public:
    EventHub(EventTokens tokens, HubLimits limits);

    // The objects published for a frame whose time (seconds since 1970) is
    // `unixTime`: motion is on while at least one object is published.
    void Frame(double unixTime, const ObjectChanges& changes, size_t objectCount);
    // The pipeline stopped (idle, stuck, gone): the objects held until then
    // leave and motion goes off.
    void PipelineStopped(double unixTime, const std::vector<TrackedObject>& letGo);

    // A new subscription, its Initialized property messages queued; empty
    // when the limit is reached. `consumer`: where pushed messages go; empty
    // for a pull point.
    std::string Create(uint32_t topics, double termination, const std::string& consumer);

    enum class Outcome { kDone, kUnknown, kBusy, kStopped };
    // Waits up to `timeout` for messages when none wait; takes at most `limit`.
    Outcome Pull(const std::string& id, std::chrono::milliseconds timeout, size_t limit,
                 std::vector<NotificationPtr>& out, double& termination);
    Outcome Renew(const std::string& id, double termination);
    Outcome Unsubscribe(const std::string& id);
    // The current value of every property the subscription takes, Initialized.
    Outcome Synchronize(const std::string& id);
    std::optional<double> Termination(const std::string& id);

    // Frees the subscriptions whose time is up; returns how many.
    size_t Expire(double now);
    // Wakes every waiting pull and refuses new ones: the device is stopping.
    void Stop();

    // Pushed subscriptions with messages waiting, each with what it takes now.
    struct Delivery {
        std::string id;
        std::string consumer;
        std::vector<NotificationPtr> messages;
    };
    // Waits up to `wait` for work.
    std::vector<Delivery> TakeDeliveries(std::chrono::milliseconds wait);
    void Drop(const std::string& id) { Unsubscribe(id); }

    size_t subscriptions();
    bool motion();

private:
    struct Subscription {
        uint32_t topics = kAllTopics;
        double termination = 0.0;
        std::string consumer;
        std::deque<NotificationPtr> queue;
        bool pulling = false;
    };
    NotificationPtr Message(TopicBit topic, double unixTime, const char* operation, const std::string& data) const;
    std::vector<NotificationPtr> PropertyMessages(double unixTime, const char* operation) const;
    // With the lock held.
    void Publish(const std::vector<NotificationPtr>& messages);
    void Enqueue(Subscription& s, const NotificationPtr& message);

    EventTokens tokens_;
    HubLimits limits_;
    std::mutex mutex_;  // guards what follows
    std::condition_variable changed_;
    std::map<std::string, Subscription> subscriptions_;
    std::atomic<bool> motion_{false};  // written by the watch's loop only
    std::atomic<size_t> subscriptionCount_{0};  // subscriptions_.size(), read without the lock
    bool stopped_ = false;
};

}  // namespace upflow::tools::onvif
