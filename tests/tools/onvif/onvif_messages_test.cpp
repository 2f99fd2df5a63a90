// The parts of the ONVIF device that need no network: the XML reader's
// refusals and namespaces, ISO 8601 times and durations, the Digest and
// user-token checks (RFC 7616's own example for the Digest response), the
// subscription filters, the event hub's queues and property semantics, the
// discovery probe's matching, and the command line's rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/tool_error.h"
#include "onvif/event_hub.h"
#include "onvif/onvif_options.h"
#include "onvif/request_authentication.h"
#include "onvif/soap_message.h"
#include "onvif/ws_discovery.h"
#include "onvif/xml_tree.h"
#include "tool_testing.h"

namespace upflow::tools::onvif {
namespace {

using namespace std::chrono_literals;

TEST(OnvifXmlTest, RefusesWhatNoSoapMessageNeeds) {
    struct Case {
        std::string text;
        const char* error;  // a part of the refusal; nullptr: read
    } const kCases[] = {
        {"<a xmlns='urn:x'><b/></a>", nullptr},
        {"<a><b></a>", "not well-formed"},
        {"", "not well-formed"},
        {"<!DOCTYPE a [<!ENTITY x 'y'>]><a>&x;</a>", "DTD"},
        {"<!DOCTYPE a SYSTEM 'file:///etc/passwd'><a/>", "DTD"},
        {"<a>&undeclared;</a>", "not well-formed"},
        {std::string(40, '<'), "not well-formed"},
        {[] {
             std::string deep;
             for (int i = 0; i < 40; ++i) deep += "<e>";
             for (int i = 0; i < 40; ++i) deep += "</e>";
             return deep;
         }(),
         "deeper than 32"},
        {[] {
             std::string wide = "<a>";
             for (int i = 0; i < 5000; ++i) wide += "<e/>";
             return wide + "</a>";
         }(),
         "more than 4096 elements"},
    };
    for (const Case& c : kCases) {
        std::string error;
        const auto root = ParseXml(c.text, error);
        if (c.error == nullptr) {
            EXPECT_TRUE(root) << c.text << ": " << error;
        } else {
            EXPECT_FALSE(root) << c.text.substr(0, 60);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(OnvifXmlTest, NamesCarryTheirNamespacesAndPrefixesResolveInScope) {
    std::string error;
    const auto root = ParseXml(
        "<s:Envelope xmlns:s='http://www.w3.org/2003/05/soap-envelope' xmlns:t='urn:outer'>"
        "<s:Body><x:Op xmlns:x='urn:op' xmlns:t='urn:inner' a='1' x:b='2'>t:Topic</x:Op></s:Body></s:Envelope>",
        error);
    ASSERT_TRUE(root) << error;
    const XmlElement* op = root->Child(kSoapNs, "Body")->FirstChild();
    ASSERT_NE(op, nullptr);
    EXPECT_TRUE(op->Is("urn:op", "Op"));
    EXPECT_EQ(op->Attribute("", "a"), "1");
    EXPECT_EQ(op->Attribute("urn:op", "b"), "2");
    EXPECT_EQ(op->ResolvePrefix("t"), "urn:inner");  // the nearer declaration wins
    EXPECT_EQ(root->ResolvePrefix("t"), "urn:outer");
    EXPECT_FALSE(op->ResolvePrefix("nothing"));
    EXPECT_EQ(XmlEscape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
}

TEST(OnvifTimeTest, DateTimesAndDurations) {
    EXPECT_EQ(ParseDateTime("1970-01-01T00:00:00Z"), 0.0);
    EXPECT_EQ(ParseDateTime("2027-01-04T21:00:00.250Z"), 1799096400.25);
    EXPECT_EQ(ParseDateTime("2027-01-04T22:00:00+01:00"), 1799096400.0);
    EXPECT_EQ(ParseDateTime("2027-01-04T21:00:00"), 1799096400.0);  // no zone: UTC
    EXPECT_EQ(FormatUtc(1799096400.25), "2027-01-04T21:00:00.250Z");
    EXPECT_EQ(FormatUtc(1799096400.9996), "2027-01-04T21:00:01.000Z");
    for (const char* bad : {"2027-13-01T00:00:00Z", "2027-01-04 21:00:00Z", "2027-01-04T21:00:00+1", "", "x"}) {
        EXPECT_FALSE(ParseDateTime(bad)) << bad;
    }
    struct Case {
        const char* text;
        std::optional<double> seconds;
    } const kDurations[] = {
        {"PT60S", 60.0},      {"PT1M", 60.0},          {"PT1H2M3.5S", 3723.5},   {"P1DT1S", 86401.0},
        {"PT0S", 0.0},        {"P1Y", std::nullopt},   {"P1M", std::nullopt},    {"PT", std::nullopt},
        {"P", std::nullopt},  {"-PT1S", std::nullopt}, {"PT1.5M", std::nullopt}, {"PT1..5S", std::nullopt},
        {"60", std::nullopt},
    };
    for (const Case& c : kDurations) {
        EXPECT_EQ(ParseDuration(c.text), c.seconds) << c.text;
    }
    EXPECT_EQ(ParseAbsoluteOrRelative("PT10S", 100.0), 110.0);
    EXPECT_EQ(ParseAbsoluteOrRelative("1970-01-01T00:01:00Z", 100.0), 60.0);
}

TEST(OnvifSoapTest, ReadsTheEnvelopeAndItsHeaders) {
    std::string error;
    const auto request = ReadSoapRequest(
        "<e:Envelope xmlns:e='http://www.w3.org/2003/05/soap-envelope' xmlns:a='http://www.w3.org/2005/08/addressing'"
        " xmlns:w='http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd'"
        " xmlns:u='http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd'>"
        "<e:Header><a:MessageID>urn:uuid:1</a:MessageID><a:To>http://x/y</a:To><w:Security><w:UsernameToken>"
        "<w:Username>u</w:Username><w:Password Type='T'>p</w:Password><w:Nonce>bg==</w:Nonce>"
        "<u:Created>2027-01-01T00:00:00Z</u:Created></w:UsernameToken></w:Security></e:Header>"
        "<e:Body><Op xmlns='urn:op'/></e:Body></e:Envelope>",
        error);
    ASSERT_TRUE(request) << error;
    EXPECT_EQ(request->messageId, "urn:uuid:1");
    EXPECT_EQ(request->to, "http://x/y");
    ASSERT_TRUE(request->token);
    EXPECT_EQ(request->token->username, "u");
    EXPECT_EQ(request->token->passwordType, "T");
    EXPECT_EQ(request->token->created, "2027-01-01T00:00:00Z");
    EXPECT_TRUE(request->body->Is("urn:op", "Op"));
    EXPECT_FALSE(ReadSoapRequest("<Envelope xmlns='http://schemas.xmlsoap.org/soap/envelope/'/>", error));
    EXPECT_NE(error.find("SOAP 1.1"), std::string::npos);
    EXPECT_FALSE(ReadSoapRequest("<e:Envelope xmlns:e='http://www.w3.org/2003/05/soap-envelope'/>", error));
    EXPECT_NE(error.find("no Body"), std::string::npos);
}

TEST(OnvifAuthenticationTest, DigestResponseIsRfc7616s) {
    // RFC 7616, 3.9.1.
    DigestInput in{"MD5",
                   "Mufasa",
                   "http-auth@example.org",
                   "Circle of Life",
                   "GET",
                   "/dir/index.html",
                   "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
                   "00000001",
                   "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"};
    EXPECT_EQ(DigestResponse(in), "8ca523f5e9506fed4657c9700eebdbec");
    in.algorithm = "SHA-256";
    EXPECT_EQ(DigestResponse(in), "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
}

std::string Authorization(Authenticator& auth, const std::string& nonce, const std::string& nc,
                          const std::string& password = "pw", const std::string& algorithm = "SHA-256") {
    const std::string response =
        DigestResponse({algorithm, "nvr", "upflow", password, "POST", "/onvif/device_service", nonce, nc, "c0ffee"});
    (void)auth;
    return "Digest username=\"nvr\", realm=\"upflow\", nonce=\"" + nonce +
           "\", uri=\"/onvif/device_service\", algorithm=" + algorithm + ", qop=auth, nc=" + nc +
           ", cnonce=\"c0ffee\", response=\"" + response + "\"";
}

TEST(OnvifAuthenticationTest, DigestNoncesExpireAndCountsAreNotReplayed) {
    Authenticator auth(std::vector<HttpUser>{{"nvr", "pw"}});
    const double now = 1799096400.0;
    const std::string fresh = auth.MakeNonce(now);
    const std::string old = auth.MakeNonce(now - kNonceLifetimeSeconds - 1.0);
    std::string forged = fresh;
    forged[70 % forged.size()] = forged[70 % forged.size()] == '0' ? '1' : '0';
    const std::string uri = "/onvif/device_service";
    struct Case {
        std::string header;
        Verdict verdict;
    } const kCases[] = {
        {"", Verdict::kAbsent},
        {Authorization(auth, fresh, "00000001"), Verdict::kGood},
        {Authorization(auth, fresh, "00000001"), Verdict::kReplay},
        {Authorization(auth, fresh, "00000002", "pw", "MD5"), Verdict::kGood},
        {Authorization(auth, fresh, "00000003", "wrong"), Verdict::kBad},
        {Authorization(auth, old, "00000001"), Verdict::kStale},
        {Authorization(auth, forged, "00000001"), Verdict::kBad},
        {Authorization(auth, "abcd", "00000001"), Verdict::kBad},
        {"Basic bnZyOnB3", Verdict::kBad},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(auth.CheckDigest(c.header, "POST", uri, now), c.verdict) << c.header;
    }
    EXPECT_EQ(auth.CheckDigest(Authorization(auth, auth.MakeNonce(now), "00000001"), "POST", "/other", now),
              Verdict::kBad);
    const std::vector<std::string> challenges = auth.Challenges(true, now);
    ASSERT_EQ(challenges.size(), 2u);
    EXPECT_NE(challenges[0].find("algorithm=SHA-256"), std::string::npos);
    EXPECT_NE(challenges[1].find("algorithm=MD5"), std::string::npos);
    EXPECT_NE(challenges[0].find("stale=true"), std::string::npos);
}

TEST(OnvifAuthenticationTest, UserTokenCreatedWithinFiveMinutesAndEachNonceOnce) {
    Authenticator auth(std::vector<HttpUser>{{"nvr", "pw"}});
    const double now = 1799096400.0;
    const auto token = [](const std::string& nonce, const std::string& created, const std::string& password) {
        UsernameToken t;
        t.username = "nvr";
        t.passwordType = kPasswordDigestType;
        t.nonce = Base64Encode(nonce);
        t.created = created;
        t.password = Base64Encode(Sha1(nonce + created + password));
        return t;
    };
    EXPECT_EQ(auth.CheckToken(token("nonce-one", "2027-01-04T21:00:00Z", "pw"), now), Verdict::kGood);
    EXPECT_EQ(auth.CheckToken(token("nonce-one", "2027-01-04T21:00:00Z", "pw"), now), Verdict::kReplay);
    EXPECT_EQ(auth.CheckToken(token("nonce-two", "2027-01-04T21:04:59Z", "pw"), now), Verdict::kGood);
    EXPECT_EQ(auth.CheckToken(token("nonce-3rd", "2027-01-04T20:54:59Z", "pw"), now), Verdict::kStale);
    EXPECT_EQ(auth.CheckToken(token("nonce-4th", "2027-01-04T21:00:00Z", "wrong"), now), Verdict::kBad);
    UsernameToken clear = token("nonce-5th", "2027-01-04T21:00:00Z", "pw");
    clear.passwordType =
        "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText";
    clear.password = "pw";
    EXPECT_EQ(auth.CheckToken(clear, now), Verdict::kBad);
    EXPECT_EQ(Base64Decode("bmFtZQ=="), "name");
    EXPECT_FALSE(Base64Decode("bmFt*Q=="));
    EXPECT_FALSE(Base64Decode("bmF"));
}

std::unique_ptr<XmlElement> Parse(const std::string& text) {
    std::string error;
    auto root = ParseXml(text, error);
    EXPECT_TRUE(root) << error;
    return root;
}

TEST(OnvifFilterTest, ConcreteAndConcreteSetTopicExpressions) {
    const std::string open =
        "<Filter xmlns:wsnt='http://docs.oasis-open.org/wsn/b-2' xmlns:tns1='http://www.onvif.org/ver10/topics' "
        "xmlns:up='urn:upflow:onvif:topics'>";
    const std::string concrete = "Dialect='http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete'";
    const std::string set = "Dialect='http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet'";
    struct Case {
        std::string inner;
        std::optional<uint32_t> topics;
        const char* fault;
    } const kCases[] = {
        {"", kAllTopics, ""},
        {"<wsnt:TopicExpression " + concrete + ">tns1:RuleEngine/CellMotionDetector/Motion</wsnt:TopicExpression>",
         kCellMotionTopic, ""},
        {"<wsnt:TopicExpression " + set +
             ">tns1:VideoSource/MotionAlarm | up:MotionTracker/Object</wsnt:TopicExpression>",
         kMotionAlarmTopic | kObjectTopic, ""},
        {"<wsnt:TopicExpression " + concrete +
             ">tns1:VideoSource/MotionAlarm|up:MotionTracker/Object</wsnt:TopicExpression>",
         std::nullopt, "TopicNotSupportedFault"},
        {"<wsnt:TopicExpression Dialect='urn:x'>tns1:VideoSource/MotionAlarm</wsnt:TopicExpression>", std::nullopt,
         "TopicExpressionDialectUnknownFault"},
        {"<wsnt:TopicExpression " + set + ">tns1:RuleEngine//.</wsnt:TopicExpression>", std::nullopt,
         "InvalidTopicExpressionFault"},
        {"<wsnt:TopicExpression " + set + ">zz:VideoSource/MotionAlarm</wsnt:TopicExpression>", std::nullopt,
         "InvalidTopicExpressionFault"},
        {"<wsnt:TopicExpression " + set + ">tns1:Device/Trigger</wsnt:TopicExpression>", std::nullopt,
         "TopicNotSupportedFault"},
        {"<wsnt:MessageContent Dialect='x'>boolean(1)</wsnt:MessageContent>", std::nullopt,
         "InvalidMessageContentExpressionFault"},
    };
    for (const Case& c : kCases) {
        const auto filter = Parse(open + c.inner + "</Filter>");
        FilterError error;
        EXPECT_EQ(ReadFilter(filter.get(), error), c.topics) << c.inner;
        EXPECT_EQ(error.fault, c.fault) << c.inner;
    }
    FilterError none;
    EXPECT_EQ(ReadFilter(nullptr, none), kAllTopics);
}

TrackedObject Object(int64_t id) {
    TrackedObject o;
    o.id = id;
    o.eventId = "cam-" + std::to_string(id);
    o.rect.x = 10;
    o.rect.y = 20;
    o.rect.width = 30;
    o.rect.height = 40;
    return o;
}

std::vector<std::string> Pull(EventHub& hub, const std::string& id, size_t limit = 100) {
    std::vector<NotificationPtr> messages;
    double termination = 0.0;
    EXPECT_EQ(hub.Pull(id, 0ms, limit, messages, termination), EventHub::Outcome::kDone);
    std::vector<std::string> out;
    for (const NotificationPtr& m : messages) {
        out.push_back(m->xml);
    }
    return out;
}

// "IsMotion=true Changed" and the like, for the comparisons.
std::string Gist(const std::string& xml) {
    std::string out;
    for (const char* name : {"State", "IsMotion"}) {
        const size_t at = xml.find(std::string("Name=\"") + name + "\" Value=\"");
        if (at != std::string::npos) {
            const size_t value = xml.find("Value=\"", at) + 7;
            out = std::string(name) + "=" + xml.substr(value, xml.find('"', value) - value);
        }
    }
    const size_t op = xml.find("PropertyOperation=\"");
    if (op != std::string::npos) {
        out += " " + xml.substr(op + 19, xml.find('"', op + 19) - op - 19);
    }
    return out;
}

TEST(OnvifEventHubTest, PropertiesAreInitializedThenChangedInOrder) {
    EventHub hub({}, {});
    const std::string all = hub.Create(kAllTopics, 1e12, {});
    const std::string motionOnly = hub.Create(kCellMotionTopic, 1e12, {});
    ObjectChanges appear;
    appear.appeared = {Object(1)};
    hub.Frame(1799096400.0, {}, 0);  // nothing changes: nothing is written
    hub.Frame(1799096400.5, appear, 1);
    hub.Frame(1799096400.6, {}, 1);
    ObjectChanges leave;
    leave.left = {Object(1)};
    hub.Frame(1799096401.0, leave, 0);
    std::vector<std::string> got;
    for (const std::string& m : Pull(hub, all)) {
        got.push_back(Gist(m));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"State=false Initialized", "IsMotion=false Initialized",
                                             "State=true Changed", "IsMotion=true Changed", "State=appear",
                                             "State=leave", "State=false Changed", "IsMotion=false Changed"}));
    const std::vector<std::string> motion = Pull(hub, motionOnly);
    ASSERT_EQ(motion.size(), 3u);
    EXPECT_EQ(Gist(motion[1]), "IsMotion=true Changed");
    // A message's time is its frame's.
    EXPECT_NE(motion[1].find("UtcTime=\"2027-01-04T21:00:00.500Z\""), std::string::npos) << motion[1];
    EXPECT_NE(motion[1].find("<tt:SimpleItem Name=\"Rule\" Value=\"MotionDetectorRule\"/>"), std::string::npos);
    // A synchronization point repeats the current values.
    EXPECT_EQ(hub.Synchronize(all), EventHub::Outcome::kDone);
    got.clear();
    for (const std::string& m : Pull(hub, all)) {
        got.push_back(Gist(m));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"State=false Initialized", "IsMotion=false Initialized"}));
    // The pipeline stopping lets the held objects go, then motion.
    hub.Frame(1799096402.0, appear, 1);
    Pull(hub, all);
    hub.PipelineStopped(1799096403.0, {Object(1)});
    got.clear();
    for (const std::string& m : Pull(hub, all)) {
        got.push_back(Gist(m));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"State=leave", "State=false Changed", "IsMotion=false Changed"}));
    EXPECT_FALSE(hub.motion());
}

TEST(OnvifEventHubTest, WithoutSubscriptionsOnlyTheStateIsKept) {
    EventHub hub({}, {});
    ObjectChanges appear;
    appear.appeared = {Object(1)};
    hub.Frame(1.0, appear, 1);
    EXPECT_TRUE(hub.motion());
    const std::string id = hub.Create(kAllTopics, 1e12, {});
    std::vector<std::string> got;
    for (const std::string& m : Pull(hub, id)) {
        got.push_back(Gist(m));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"State=true Initialized", "IsMotion=true Initialized"}));
}

TEST(OnvifEventHubTest, QueuesLimitsBusyPullsAndExpiry) {
    EventHub hub({}, {3, 4, 3600.0});
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(hub.Create(kAllTopics, 100.0 + i, {}));
        EXPECT_FALSE(ids.back().empty());
    }
    EXPECT_TRUE(hub.Create(kAllTopics, 1e12, {}).empty()) << "beyond the limit";
    // A queue keeps the newest messages.
    for (int i = 0; i < 6; ++i) {
        ObjectChanges appear;
        appear.appeared = {Object(i + 1)};
        hub.Frame(1.0 + i, appear, 1);
    }
    const std::vector<std::string> kept = Pull(hub, ids[0]);
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_NE(kept.back().find("Value=\"cam-6\""), std::string::npos);
    EXPECT_EQ(Pull(hub, ids[1], 1).size(), 1u);  // MessageLimit
    // Two pulls at once: the second is refused at once, the first waits for a message.
    Pull(hub, ids[1]);
    std::mutex lock;
    std::vector<EventHub::Outcome> outcomes;
    std::vector<NotificationPtr> waited;
    const auto pull = [&] {
        std::vector<NotificationPtr> got;
        double termination = 0.0;
        const EventHub::Outcome outcome = hub.Pull(ids[1], 60s, 10, got, termination);
        std::lock_guard<std::mutex> guard(lock);
        outcomes.push_back(outcome);
        waited.insert(waited.end(), got.begin(), got.end());
    };
    std::thread first(pull), second(pull);
    for (int tries = 0; tries < 6000; ++tries) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!outcomes.empty()) {
                break;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0], EventHub::Outcome::kBusy);
    }
    ObjectChanges leave;
    leave.left = {Object(6)};
    hub.Frame(10.0, leave, 0);
    first.join();
    second.join();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[1], EventHub::Outcome::kDone);
    EXPECT_FALSE(waited.empty());
    std::vector<NotificationPtr> none;
    double termination = 0.0;
    // Time runs out: the expired are freed, the renewed stay.
    EXPECT_EQ(hub.Renew(ids[2], 1e12), EventHub::Outcome::kDone);
    EXPECT_EQ(hub.Expire(101.5), 2u);
    EXPECT_EQ(hub.Pull(ids[0], 0ms, 1, none, termination), EventHub::Outcome::kUnknown);
    EXPECT_EQ(hub.Renew(ids[1], 1e12), EventHub::Outcome::kUnknown);
    EXPECT_EQ(hub.subscriptions(), 1u);
    EXPECT_EQ(hub.Unsubscribe(ids[2]), EventHub::Outcome::kDone);
    EXPECT_EQ(hub.Unsubscribe(ids[2]), EventHub::Outcome::kUnknown);
}

TEST(OnvifDiscoveryTest, AnswersOnlyProbesForItsTypesAndScopes) {
    WsDiscoveryConfig config;
    config.endpoint = "urn:uuid:1";
    config.scopes = {"onvif://www.onvif.org/name/porch", "onvif://www.onvif.org/hardware/upflow"};
    const auto probe = [](const std::string& inner) {
        return "<e:Envelope xmlns:e='http://www.w3.org/2003/05/soap-envelope' "
               "xmlns:a='http://schemas.xmlsoap.org/ws/2004/08/addressing'><e:Header><a:MessageID>urn:uuid:p"
               "</a:MessageID></e:Header><e:Body><d:Probe xmlns:d='http://schemas.xmlsoap.org/ws/2005/04/discovery' "
               "xmlns:dn='http://www.onvif.org/ver10/network/wsdl' xmlns:tds='http://www.onvif.org/ver10/device/wsdl' "
               "xmlns:o='urn:other'>" +
               inner + "</d:Probe></e:Body></e:Envelope>";
    };
    struct Case {
        std::string inner;
        bool answered;
    } const kCases[] = {
        {"", true},
        {"<d:Types>dn:NetworkVideoTransmitter</d:Types>", true},
        {"<d:Types>tds:Device dn:NetworkVideoTransmitter</d:Types>", true},
        {"<d:Types>o:Printer</d:Types>", false},
        {"<d:Types>dn:NetworkVideoTransmitter o:Printer</d:Types>", false},
        {"<d:Types>undeclared:Device</d:Types>", false},
        {"<d:Scopes>onvif://www.onvif.org/name/porch</d:Scopes>", true},
        {"<d:Scopes>onvif://www.onvif.org/name</d:Scopes>", true},
        {"<d:Scopes>onvif://www.onvif.org/name/por</d:Scopes>", false},
        {"<d:Scopes>onvif://www.onvif.org/name/garden</d:Scopes>", false},
        {"<d:Scopes MatchBy='http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0'>onvif://www.onvif.org/name"
         "</d:Scopes>",
         false},
    };
    for (const Case& c : kCases) {
        const auto envelope = Parse(probe(c.inner));
        const std::string answer =
            AnswerProbe(*envelope, config, "http://10.0.0.2:80/onvif/device_service", "urn:uuid:m", "");
        EXPECT_EQ(!answer.empty(), c.answered) << c.inner;
        if (!answer.empty()) {
            EXPECT_NE(answer.find("<wsa:RelatesTo>urn:uuid:p</wsa:RelatesTo>"), std::string::npos);
            EXPECT_NE(answer.find("<d:XAddrs>http://10.0.0.2:80/onvif/device_service</d:XAddrs>"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace upflow::tools::onvif

namespace upflow::tools::testing {
namespace {

TEST(OnvifOptionsTest, LoopbackByDefaultAndCredentialsElsewhere) {
    TempDir dir;
    const std::string users = dir.Path("users");
    WriteFile(users, "nvr:pw\n");
    ASSERT_EQ(chmod(users.c_str(), 0600), 0);
    const std::string open = dir.Path("open");
    WriteFile(open, "nvr:pw\n");
    ASSERT_EQ(chmod(open.c_str(), 0644), 0);
    struct Case {
        std::string listen, credentials, stream, format;
        bool discovery;
        const char* refusal;  // a part of the message; nullptr: accepted
    } const kCases[] = {
        {"8000", "", "", "", false, nullptr},
        {"127.0.0.1:0", "", "", "", false, nullptr},
        {"[::1]:8000", "", "", "", false, nullptr},
        {"0.0.0.0:8000", "", "", "", false, "--onvif-credentials"},
        {"0.0.0.0:8000", users, "", "", true, nullptr},
        {"0.0.0.0:8000", open, "", "", false, "chmod 600"},
        {"127.0.0.1:8000", "", "", "", true, "--onvif-discovery"},
        {"::1:8000", "", "", "", false, "brackets"},
        {"host:8000", "", "", "", false, "not an IP address"},
        {"70000", "", "", "", false, "not [ADDR:]PORT"},
        {"8000", "", "rtsp://cam/main", "H264:1920x1080", false, nullptr},
        {"8000", "", "http://cam/main", "H264:1920x1080", false, "rtsp://"},
        {"8000", "", "rtsp://cam/main", "H265:1920x1080", false, "ENCODING"},
        {"8000", "", "rtsp://cam/main", "H264:1920", false, "ENCODING"},
        {"8000", "", "", "H264:1920x1080", false, "goes with --onvif-stream-uri"},
    };
    for (const Case& c : kCases) {
        OnvifOptions options;
        options.listen = c.listen;
        options.credentialsFile = c.credentials;
        options.streamUri = c.stream;
        options.streamFormat = c.format;
        options.discovery = c.discovery;
        try {
            const OnvifConfig config = ResolveOnvifOptions(options, "porch", "1.0");
            EXPECT_EQ(c.refusal, nullptr) << c.listen;
            if (!c.format.empty()) {
                EXPECT_EQ(config.stream.width, 1920);
            }
        } catch (const ToolError& e) {
            ASSERT_NE(c.refusal, nullptr) << c.listen << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace upflow::tools::testing
