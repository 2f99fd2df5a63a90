// SOAP 1.2 messages as the ONVIF services exchange them: the request's
// envelope taken apart (WS-Addressing headers, the WS-Security user token,
// the body's one element), answers and faults written with the namespace
// prefixes every answer declares, and the ISO 8601 times and durations the
// messages carry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "onvif/xml_tree.h"

namespace upflow::tools::onvif {

inline constexpr const char* kSoapNs = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr const char* kAddressingNs = "http://www.w3.org/2005/08/addressing";
inline constexpr const char* kSecurityNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr const char* kUtilityNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr const char* kPasswordDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
inline constexpr const char* kDeviceNs = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr const char* kEventsNs = "http://www.onvif.org/ver10/events/wsdl";
inline constexpr const char* kMediaNs = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr const char* kSchemaNs = "http://www.onvif.org/ver10/schema";
inline constexpr const char* kErrorNs = "http://www.onvif.org/ver10/error";
inline constexpr const char* kNotificationNs = "http://docs.oasis-open.org/wsn/b-2";
inline constexpr const char* kTopicsNs = "http://docs.oasis-open.org/wsn/t-1";
inline constexpr const char* kOnvifTopicsNs = "http://www.onvif.org/ver10/topics";
// upflow's own topics: a URN, so that no domain has to be claimed for them.
inline constexpr const char* kUpflowTopicsNs = "urn:upflow:onvif:topics";
inline constexpr const char* kResourceNs = "http://docs.oasis-open.org/wsrf/r-2";
inline constexpr const char* kBaseFaultsNs = "http://docs.oasis-open.org/wsrf/bf-2";
inline constexpr const char* kAnonymous = "http://www.w3.org/2005/08/addressing/anonymous";

// The prefixes every answer declares on its envelope.
inline constexpr const char* kEnvelopeNamespaces =
    "xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:wsa=\"http://www.w3.org/2005/08/addressing\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
    "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
    "xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\" "
    "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
    "xmlns:ter=\"http://www.onvif.org/ver10/error\" "
    "xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" "
    "xmlns:wstop=\"http://docs.oasis-open.org/wsn/t-1\" "
    "xmlns:wsrf-r=\"http://docs.oasis-open.org/wsrf/r-2\" "
    "xmlns:wsrf-bf=\"http://docs.oasis-open.org/wsrf/bf-2\" "
    "xmlns:tns1=\"http://www.onvif.org/ver10/topics\" "
    "xmlns:upflow=\"urn:upflow:onvif:topics\" "
    "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"";

struct UsernameToken {
    std::string username;
    std::string password;  // the digest, base64, as sent
    std::string passwordType;
    std::string nonce;  // base64, as sent
    std::string created;
};

struct SoapRequest {
    std::unique_ptr<XmlElement> document;
    const XmlElement* body = nullptr;    // the Body's first element; null for an empty Body
    std::string action;                  // wsa:Action, may be empty
    std::string messageId;               // wsa:MessageID, may be empty
    std::string to;                      // wsa:To, may be empty
    std::optional<UsernameToken> token;  // wsse:Security/wsse:UsernameToken
};

// A request's envelope taken apart; nullopt with `error` for anything that is
// not a SOAP 1.2 envelope with a Body (a SOAP 1.1 envelope is named as such).
std::optional<SoapRequest> ReadSoapRequest(std::string_view text, std::string& error);

// A fault's code: "env:Sender" or "env:Receiver", with an optional subcode
// ("ter:NotAuthorized") and a reason for people.
struct SoapFault {
    std::string code = "env:Sender";
    std::string subcode;
    std::string reason;
    std::string detail;  // XML inside env:Detail; empty: none
    int httpStatus() const { return code == "env:Receiver" ? 500 : 400; }
};

// A whole envelope around `body`, with wsa:Action `action` and, when the
// request had a MessageID, wsa:RelatesTo it.
std::string SoapEnvelope(const std::string& action, const std::string& relatesTo, const std::string& body);
std::string FaultEnvelope(const SoapFault& fault, const std::string& relatesTo);

// xs:dateTime in UTC with milliseconds: 2027-01-04T21:00:00.000Z.
std::string FormatUtc(double unixTime);
// xs:dateTime with a time zone (or none, read as UTC) to seconds since 1970;
// nullopt when malformed.
std::optional<double> ParseDateTime(std::string_view text);
// xs:duration without years or months (PT60S, PT1M, P1DT2H, PT0.5S) to
// seconds; nullopt when malformed, negative or naming years or months.
std::optional<double> ParseDuration(std::string_view text);
// An absolute time or a duration from `now`, as wsnt:AbsoluteOrRelativeTimeType allows.
std::optional<double> ParseAbsoluteOrRelative(std::string_view text, double now);

// Seconds since 1970 now, to the microsecond.
double UnixNow();

}  // namespace upflow::tools::onvif
