/*
 * Turns per-frame motion and object changes into ONVIF notification messages and hands them to
 * subscribers, each with its own bounded queue. Frame builds the messages and queues them for the
 * subscriptions whose topic mask matches. A subscription without a consumer is emptied by Pull,
 * one with a consumer by TakeDeliveries. One mutex guards the subscriptions, and one condition
 * variable wakes the waiting calls whenever a queue, the set of subscriptions or the stop flag
 * changes. The motion flag and the subscription count can also be read without the lock, so that a
 * frame with nothing to report stays cheap.
 */
#include "onvif/event_hub.h"

#include <fmt/format.h>

#include "onvif/request_authentication.h"
#include "onvif/soap_message.h"

namespace upflow::tools::onvif {

namespace {

// ReadFilter accepts both dialects but splits an expression at '|' only under ConcreteSet, which
// is also the dialect Message names on the topics it writes.
constexpr const char* kConcreteDialect = "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete";
constexpr const char* kConcreteSetDialect = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";

// One row serves both directions: ReadFilter compares a client's topic with ns and path, while
// Message writes the prefixed form as it stands.
struct TopicName {
    TopicBit bit;
    const char* ns;
    const char* path;     // below the namespace
    const char* written;  // with the prefix the envelopes declare
};
// The topics are spelled out again as nested elements in TopicSetXml, so a change here has to be
// made there too, or clients are offered a topic that their filter cannot name.
constexpr TopicName kTopics[] = {
    {kMotionAlarmTopic, kOnvifTopicsNs, "VideoSource/MotionAlarm", "tns1:VideoSource/MotionAlarm"},
    {kCellMotionTopic, kOnvifTopicsNs, "RuleEngine/CellMotionDetector/Motion",
     "tns1:RuleEngine/CellMotionDetector/Motion"},
    {kObjectTopic, kUpflowTopicsNs, "MotionTracker/Object", "upflow:MotionTracker/Object"},
};

// Expects a single bit, not a mask of several: a combination equals no row and falls through to
// the first one.
const TopicName& Topic(TopicBit bit) {
    for (const TopicName& t : kTopics) {
        if (t.bit == bit) {
            return t;
        }
    }
    return kTopics[0];
}

// Only the value is escaped, so the name must be a literal that is already valid inside an XML
// attribute.
std::string Item(const char* name, const std::string& value) {
    return fmt::format("<tt:SimpleItem Name=\"{}\" Value=\"{}\"/>", name, XmlEscape(value));
}

std::string Description(const char* name, const char* type) {
    return fmt::format("<tt:SimpleItemDescription Name=\"{}\" Type=\"{}\"/>", name, type);
}

// For "  a:B " the first kept character is at 2 and the last at 4, so 3 characters are taken. The
// early return for blank text keeps npos out of that sum.
std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) {
        return {};
    }
    return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

}  // namespace

// The seven placeholders are filled strictly in order: source and data for each of the two motion
// topics, then source, key and data for the object topic. The item names must stay those that
// Message, PropertyMessages and Frame write. IsProperty is true just for the topics sent with a
// PropertyOperation.
std::string TopicSetXml() {
    const std::string analyticsSource = Description("VideoSourceConfigurationToken", "tt:ReferenceToken") +
                                        Description("VideoAnalyticsConfigurationToken", "tt:ReferenceToken") +
                                        Description("Rule", "xs:string");
    return fmt::format(
        "<wstop:TopicSet>"
        "<tns1:VideoSource><tns1:MotionAlarm wstop:topic=\"true\">"
        "<tt:MessageDescription IsProperty=\"true\"><tt:Source>{}</tt:Source><tt:Data>{}</tt:Data>"
        "</tt:MessageDescription></tns1:MotionAlarm></tns1:VideoSource>"
        "<tns1:RuleEngine><tns1:CellMotionDetector><tns1:Motion wstop:topic=\"true\">"
        "<tt:MessageDescription IsProperty=\"true\"><tt:Source>{}</tt:Source><tt:Data>{}</tt:Data>"
        "</tt:MessageDescription></tns1:Motion></tns1:CellMotionDetector></tns1:RuleEngine>"
        "<upflow:MotionTracker><upflow:Object wstop:topic=\"true\">"
        "<tt:MessageDescription IsProperty=\"false\"><tt:Source>{}</tt:Source><tt:Key>{}</tt:Key>"
        "<tt:Data>{}</tt:Data></tt:MessageDescription></upflow:Object></upflow:MotionTracker>"
        "</wstop:TopicSet>",
        Description("Source", "tt:ReferenceToken"), Description("State", "xs:boolean"), analyticsSource,
        Description("IsMotion", "xs:boolean"), analyticsSource, Description("ObjectId", "xs:integer"),
        Description("EventId", "xs:string") + Description("State", "xs:string") + Description("X", "xs:int") +
            Description("Y", "xs:int") + Description("Width", "xs:int") + Description("Height", "xs:int"));
}

// Returns the union of the topic bits named by all expressions in the filter. The first child that
// cannot be honoured ends the reading with nullopt, and error is filled only then. A missing
// filter, or one without any expression, selects every topic.
std::optional<uint32_t> ReadFilter(const XmlElement* filter, FilterError& error) {
    if (filter == nullptr) {
        return kAllTopics;
    }
    uint32_t topics = 0;
    bool anyExpression = false;
    for (const auto& child : filter->children) {
        if (!child->Is(kNotificationNs, "TopicExpression")) {
            if (child->Is(kNotificationNs, "MessageContent")) {
                error = FilterError{
                    "InvalidMessageContentExpressionFault", "message content filters are not supported", {}, {}};
            } else {
                error = FilterError{"InvalidFilterFault", "the filter holds " + child->name + ", not a TopicExpression",
                                    child->ns, child->name};
            }
            return std::nullopt;
        }
        // A missing Dialect attribute becomes an empty string, which matches neither dialect and
        // so gets the same fault as an unknown one.
        const std::string dialect = child->Attribute("", "Dialect").value_or("");
        if (dialect != kConcreteDialect && dialect != kConcreteSetDialect) {
            error = FilterError{
                "TopicExpressionDialectUnknownFault",
                "topic expressions are read in the Concrete and ConcreteSet dialects, not '" + dialect + "'",
                {},
                {}};
            return std::nullopt;
        }
        anyExpression = true;
        const std::string text = child->Trimmed();
        size_t start = 0;
        // Takes one alternative per round. In
        // "tns1:VideoSource/MotionAlarm|upflow:MotionTracker/Object" the bar is at 28, so the
        // first round reads 28 characters and the second starts at 29, finds no bar and ends the
        // loop. A trailing bar leaves an empty path, which is refused below.
        for (;;) {
            const size_t bar = dialect == kConcreteSetDialect ? text.find('|', start) : std::string::npos;
            const std::string path =
                Trim(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            // The colon must have a prefix before it. Wildcards, dots, inner blanks and "//" are
            // refused here, because the table lookup below compares whole paths and could not
            // expand them.
            const size_t colon = path.find(':');
            if (path.empty() || colon == std::string::npos || colon == 0 ||
                path.find_first_of(" \t*.") != std::string::npos || path.find("//") != std::string::npos) {
                error = FilterError{
                    "InvalidTopicExpressionFault", "'" + path + "' is not a concrete topic prefix:Topic/Sub", {}, {}};
                return std::nullopt;
            }
            // The prefix is resolved where the expression stands, and the namespace is compared
            // rather than the prefix. A client may therefore bind any prefix of its own to the
            // topic namespace.
            const std::optional<std::string> ns = child->ResolvePrefix(path.substr(0, colon));
            if (!ns) {
                error =
                    FilterError{"InvalidTopicExpressionFault", "the prefix of '" + path + "' is not declared", {}, {}};
                return std::nullopt;
            }
            bool known = false;
            for (const TopicName& t : kTopics) {
                if (*ns == t.ns && path.substr(colon + 1) == t.path) {
                    topics |= t.bit;
                    known = true;
                }
            }
            if (!known) {
                error = FilterError{"TopicNotSupportedFault", "this device raises no topic '" + path + "'", {}, {}};
                return std::nullopt;
            }
            if (bar == std::string::npos) {
                break;
            }
            start = bar + 1;
        }
    }
    return anyExpression ? topics : kAllTopics;
}

EventHub::EventHub(EventTokens tokens, HubLimits limits) : tokens_(std::move(tokens)), limits_(limits) {}

// Reads nothing but the tokens, which is why Frame can call it before taking the lock. The data
// argument is inserted as markup, so its values must already be escaped, as Item does. A null
// operation leaves the PropertyOperation attribute out.
NotificationPtr EventHub::Message(TopicBit topic, double unixTime, const char* operation,
                                  const std::string& data) const {
    std::string source;
    if (topic == kMotionAlarmTopic) {
        source = Item("Source", tokens_.videoSource);
    } else {
        source = Item("VideoSourceConfigurationToken", tokens_.videoSourceConfiguration) +
                 Item("VideoAnalyticsConfigurationToken", tokens_.analyticsConfiguration) + Item("Rule", tokens_.rule);
    }
    auto n = std::make_shared<Notification>();
    n->topic = topic;
    n->xml = fmt::format(
        "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"{}\">{}</wsnt:Topic><wsnt:Message>"
        "<tt:Message UtcTime=\"{}\"{}><tt:Source>{}</tt:Source>{}</tt:Message></wsnt:Message>"
        "</wsnt:NotificationMessage>",
        kConcreteSetDialect, Topic(topic).written, FormatUtc(unixTime),
        operation ? fmt::format(" PropertyOperation=\"{}\"", operation) : std::string(), source, data);
    return n;
}

// Both messages carry the current value of motion_, so a caller reporting a change must store the
// new value first. Callers hold the mutex, which keeps these messages in step with the changes
// being queued.
std::vector<NotificationPtr> EventHub::PropertyMessages(double unixTime, const char* operation) const {
    const std::string value = motion_ ? "true" : "false";
    return {Message(kMotionAlarmTopic, unixTime, operation, "<tt:Data>" + Item("State", value) + "</tt:Data>"),
            Message(kCellMotionTopic, unixTime, operation, "<tt:Data>" + Item("IsMotion", value) + "</tt:Data>")};
}

// Called with the mutex held. The newest message is kept at the cost of the oldest: with a limit
// of 2, a third message pushes out the first. A slow reader thus loses old events instead of using
// ever more memory.
void EventHub::Enqueue(Subscription& s, const NotificationPtr& message) {
    if ((s.topics & message->topic) == 0) {
        return;
    }
    s.queue.push_back(message);
    while (s.queue.size() > limits_.queue) {
        s.queue.pop_front();
    }
}

// The caller must hold the mutex. The queues share the same notification objects through their
// pointers, so a message must not be altered once it is published.
void EventHub::Publish(const std::vector<NotificationPtr>& messages) {
    for (auto& [id, s] : subscriptions_) {
        for (const NotificationPtr& m : messages) {
            Enqueue(s, m);
        }
    }
    changed_.notify_all();
}

// Motion simply means that at least one object is present. With a subscriber, a first object
// appearing gives the two motion messages and then the appear, while the last one leaving gives
// the leave and then the two motion messages.
void EventHub::Frame(double unixTime, const ObjectChanges& changes, size_t objectCount) {
    const bool motion = objectCount > 0;
    if (subscriptionCount_.load(std::memory_order_relaxed) == 0) {
        // Nobody to tell: no message is written, only the state is kept for
        // the Initialized messages of the next subscription. It is changed
        // under the lock, so that a subscription made meanwhile either sees
        // the new state or gets the change.
        if (motion == motion_.load(std::memory_order_relaxed)) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // If a subscription did slip in, motion_ is left untouched here, so that the comparison
        // further down still sees the change and publishes it.
        if (subscriptions_.empty()) {
            motion_.store(motion, std::memory_order_relaxed);
            return;
        }
    }
    if (changes.appeared.empty() && changes.left.empty()) {
        // Nothing to write unless motion changed: the common frame costs a
        // load and a comparison, and takes no lock.
        if (motion == motion_.load(std::memory_order_relaxed)) {
            return;
        }
    }
    // The object messages are formatted before the lock is taken, so that this work does not hold
    // up the calls that serve subscribers.
    std::vector<NotificationPtr> messages;
    const auto objectMessage = [&](const TrackedObject& o, const char* state) {
        messages.push_back(Message(
            kObjectTopic, unixTime, nullptr,
            fmt::format("<tt:Key>{}</tt:Key><tt:Data>{}{}{}{}{}{}</tt:Data>", Item("ObjectId", std::to_string(o.id)),
                        Item("EventId", o.eventId), Item("State", state), Item("X", std::to_string(o.rect.x)),
                        Item("Y", std::to_string(o.rect.y)), Item("Width", std::to_string(o.rect.width)),
                        Item("Height", std::to_string(o.rect.height)))));
    };
    // Leaves first, as the other outputs write them.
    for (const TrackedObject& o : changes.left) {
        objectMessage(o, "leave");
    }
    for (const TrackedObject& o : changes.appeared) {
        objectMessage(o, "appear");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Compared again under the lock, since the earlier reads were made without it and only this
    // one decides whether a change is announced.
    if (motion != motion_) {
        motion_ = motion;
        // Motion going off follows the last leave; coming on precedes nothing
        // that it needs, but is written before the appears for the recorder.
        std::vector<NotificationPtr> property = PropertyMessages(unixTime, "Changed");
        if (motion) {
            messages.insert(messages.begin(), property.begin(), property.end());
        } else {
            messages.insert(messages.end(), property.begin(), property.end());
        }
    }
    Publish(messages);
}

// Passing a count of 0 turns motion off, so subscribers get a leave for each object let go and
// then the motion-off messages, instead of being left with motion that never ends.
void EventHub::PipelineStopped(double unixTime, const std::vector<TrackedObject>& letGo) {
    ObjectChanges changes;
    changes.left = letGo;
    Frame(unixTime, changes, 0);
}

// Returns an empty id when the hub is stopped or full. Otherwise the new queue starts with the
// current motion state, as far as the topic mask lets it through, so that the subscriber need not
// wait for the next change to learn it.
std::string EventHub::Create(uint32_t topics, double termination, const std::string& consumer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || subscriptions_.size() >= limits_.subscriptions) {
        return {};
    }
    std::string id;
    // Sixteen random bytes become 32 hex digits. The unsigned type matters: a byte of 0xff must
    // print as "ff" and not as a negative number.
    for (unsigned char c : RandomBytes(16)) {
        id += fmt::format("{:02x}", c);
    }
    Subscription& s = subscriptions_[id];
    subscriptionCount_.store(subscriptions_.size(), std::memory_order_relaxed);
    s.topics = topics;
    s.termination = termination;
    s.consumer = consumer;
    for (const NotificationPtr& m : PropertyMessages(UnixNow(), "Initialized")) {
        Enqueue(s, m);
    }
    changed_.notify_all();
    return id;
}

// Waits until the subscription has a message or the timeout passes; a timeout still answers kDone,
// with nothing added. A subscription with a consumer is reported as unknown, because its queue
// belongs to TakeDeliveries. The termination is written only with kDone.
EventHub::Outcome EventHub::Pull(const std::string& id, std::chrono::milliseconds timeout, size_t limit,
                                 std::vector<NotificationPtr>& out, double& termination) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end() || !it->second.consumer.empty()) {
        return Outcome::kUnknown;
    }
    // One pull at a time for each subscription, as two would split its messages between them.
    // Every later return must clear the flag if the subscription still exists, or it would answer
    // kBusy from then on.
    if (it->second.pulling) {
        return Outcome::kBusy;
    }
    it->second.pulling = true;
    // The deadline is fixed once, so that wakes meant for other subscriptions do not lengthen the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The subscription may go while this waits (Unsubscribe, expiry): it is
    // looked up afresh after every wake.
    for (;;) {
        it = subscriptions_.find(id);
        if (it == subscriptions_.end()) {
            return Outcome::kUnknown;
        }
        if (stopped_) {
            it->second.pulling = false;
            return Outcome::kStopped;
        }
        // The queue is tested first, so messages already there are returned without waiting, even
        // with a timeout of zero.
        if (!it->second.queue.empty() || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            break;
        }
    }
    // The wait releases the mutex even when it times out, so the subscription may have gone since
    // the last lookup.
    it = subscriptions_.find(id);
    if (it == subscriptions_.end()) {
        return Outcome::kUnknown;
    }
    Subscription& s = it->second;
    s.pulling = false;
    // The limit applies to the whole of out, including anything the caller had in it. What does
    // not fit stays queued for the next pull.
    while (!s.queue.empty() && out.size() < limit) {
        out.push_back(std::move(s.queue.front()));
        s.queue.pop_front();
    }
    termination = s.termination;
    return Outcome::kDone;
}

EventHub::Outcome EventHub::Renew(const std::string& id, double termination) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end()) {
        return Outcome::kUnknown;
    }
    it->second.termination = termination;
    return Outcome::kDone;
}

EventHub::Outcome EventHub::Unsubscribe(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (subscriptions_.erase(id) == 0) {
        return Outcome::kUnknown;
    }
    subscriptionCount_.store(subscriptions_.size(), std::memory_order_relaxed);
    changed_.notify_all();  // a pull waiting on it answers at once
    return Outcome::kDone;
}

// Queues the present motion state again, behind whatever is still waiting. Objects being tracked
// are not repeated, since they are sent as events and not as properties.
EventHub::Outcome EventHub::Synchronize(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end()) {
        return Outcome::kUnknown;
    }
    for (const NotificationPtr& m : PropertyMessages(UnixNow(), "Initialized")) {
        Enqueue(it->second, m);
    }
    changed_.notify_all();
    return Outcome::kDone;
}

std::optional<double> EventHub::Termination(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = subscriptions_.find(id);
    return it == subscriptions_.end() ? std::nullopt : std::optional<double>(it->second.termination);
}

// A subscription ends at its termination time, not after it: with both values at 100.0 it goes.
// Its queued messages go with it, and a pull waiting on it wakes and answers kUnknown.
size_t EventHub::Expire(double now) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t freed = 0;
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        if (it->second.termination <= now) {
            it = subscriptions_.erase(it);
            ++freed;
        } else {
            ++it;
        }
    }
    if (freed > 0) {
        subscriptionCount_.store(subscriptions_.size(), std::memory_order_relaxed);
        changed_.notify_all();
    }
    return freed;
}

// Subscriptions and their queues stay, so TakeDeliveries can still hand out what is left, while
// Create refuses new ones and waiting pulls answer kStopped.
void EventHub::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

// Empties the queue of each subscription that has a consumer and returns the messages by value, so
// the caller can send them without holding the lock. The result is empty after a quiet wait. Once
// the hub is stopped the call returns at once, so it no longer paces a loop around it.
std::vector<EventHub::Delivery> EventHub::TakeDeliveries(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [&] {
        if (stopped_) {
            return true;
        }
        for (const auto& [id, s] : subscriptions_) {
            if (!s.consumer.empty() && !s.queue.empty()) {
                return true;
            }
        }
        return false;
    };
    changed_.wait_for(lock, wait, ready);
    std::vector<Delivery> out;
    for (auto& [id, s] : subscriptions_) {
        if (!s.consumer.empty() && !s.queue.empty()) {
            Delivery d{id, s.consumer, {}};
            d.messages.assign(s.queue.begin(), s.queue.end());
            s.queue.clear();
            out.push_back(std::move(d));
        }
    }
    return out;
}

size_t EventHub::subscriptions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscriptions_.size();
}

// Needs no lock because the flag is atomic and is read on its own, unlike the map behind
// subscriptions().
bool EventHub::motion() { return motion_.load(std::memory_order_relaxed); }

}  // namespace upflow::tools::onvif
