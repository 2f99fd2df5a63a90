/*
 * Turns SOAP 1.2 text into a SoapRequest, wraps answers and faults in envelopes, and converts
 * between XML times or durations and Unix seconds. ReadSoapRequest parses the whole document, then
 * picks out the body's first element, the addressing headers and the user token, leaving it to
 * others to judge them. FaultEnvelope builds only a body and passes it through SoapEnvelope, so
 * both kinds of answer share one header. The parsing functions return nullopt for input they do
 * not accept.
 */
#include "onvif/soap_message.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>

namespace upflow::tools::onvif {

namespace {

constexpr const char* kSoap11Ns = "http://schemas.xmlsoap.org/soap/envelope/";

// Accepts a null parent, and gives an empty string for a missing child as for an empty one;
// callers cannot tell the two apart.
std::string ChildText(const XmlElement* parent, const char* ns, const char* name) {
    const XmlElement* child = parent ? parent->Child(ns, name) : nullptr;
    return child ? child->Trimmed() : std::string();
}

// Reads exactly `count` digits, with no sign or space. On false, `value` may be unset or hold a
// partial number.
bool Digits(std::string_view s, size_t from, size_t count, int& value) {
    if (from + count > s.size()) {
        return false;
    }
    value = 0;
    for (size_t i = from; i < from + count; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<SoapRequest> ReadSoapRequest(std::string_view text, std::string& error) {
    SoapRequest request;
    request.document = ParseXml(text, error);
    if (!request.document) {
        return std::nullopt;
    }
    const XmlElement& envelope = *request.document;
    // SOAP 1.1 has the same root name in another namespace. It would fail the next test too, but
    // here the client learns which version is wanted.
    if (envelope.Is(kSoap11Ns, "Envelope")) {
        error = "a SOAP 1.1 envelope; this device speaks SOAP 1.2";
        return std::nullopt;
    }
    if (!envelope.Is(kSoapNs, "Envelope")) {
        error = "the root element is not a SOAP 1.2 Envelope";
        return std::nullopt;
    }
    const XmlElement* body = envelope.Child(kSoapNs, "Body");
    if (body == nullptr) {
        error = "the envelope has no Body";
        return std::nullopt;
    }
    // Only the first element of the Body is taken as the request. A missing Header is no error
    // either: the addressing fields and the token then keep their defaults.
    request.body = body->FirstChild();
    if (const XmlElement* header = envelope.Child(kSoapNs, "Header")) {
        request.action = ChildText(header, kAddressingNs, "Action");
        request.messageId = ChildText(header, kAddressingNs, "MessageID");
        request.to = ChildText(header, kAddressingNs, "To");
        const XmlElement* security = header->Child(kSecurityNs, "Security");
        const XmlElement* token = security ? security->Child(kSecurityNs, "UsernameToken") : nullptr;
        // The token is set as soon as a UsernameToken element exists, even with parts missing.
        // Those stay empty, and CheckToken refuses an empty nonce or Created, so an incomplete
        // token counts as bad rather than absent.
        if (token != nullptr) {
            UsernameToken t;
            t.username = ChildText(token, kSecurityNs, "Username");
            if (const XmlElement* password = token->Child(kSecurityNs, "Password")) {
                t.password = password->Trimmed();
                t.passwordType = password->Attribute("", "Type").value_or("");
            }
            t.nonce = ChildText(token, kSecurityNs, "Nonce");
            t.created = ChildText(token, kUtilityNs, "Created");
            request.token = std::move(t);
        }
    }
    return request;
}

// `action` and `relatesTo` are escaped, but `body` goes in as it is: it must be well-formed XML
// whose prefixes are declared in kEnvelopeNamespaces or in the body itself.
std::string SoapEnvelope(const std::string& action, const std::string& relatesTo, const std::string& body) {
    std::string header = fmt::format("<wsa:Action>{}</wsa:Action>", XmlEscape(action));
    if (!relatesTo.empty()) {
        header += fmt::format("<wsa:RelatesTo>{}</wsa:RelatesTo>", XmlEscape(relatesTo));
    }
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<env:Envelope {}><env:Header>{}</env:Header>"
        "<env:Body>{}</env:Body></env:Envelope>\n",
        kEnvelopeNamespaces, header, body);
}

// Only the reason is escaped. Code and subcode are inserted as prefixed names and the detail as
// finished XML, so text from a request must be escaped before it is put there.
std::string FaultEnvelope(const SoapFault& fault, const std::string& relatesTo) {
    std::string code = fmt::format("<env:Value>{}</env:Value>", fault.code);
    if (!fault.subcode.empty()) {
        code += fmt::format("<env:Subcode><env:Value>{}</env:Value></env:Subcode>", fault.subcode);
    }
    std::string body = fmt::format(
        "<env:Fault><env:Code>{}</env:Code><env:Reason><env:Text xml:lang=\"en\">{}</env:Text></env:Reason>", code,
        XmlEscape(fault.reason));
    if (!fault.detail.empty()) {
        body += "<env:Detail>" + fault.detail + "</env:Detail>";
    }
    body += "</env:Fault>";
    return SoapEnvelope("http://www.w3.org/2005/08/addressing/soap/fault", relatesTo, body);
}

std::string FormatUtc(double unixTime) {
    // floor rather than truncation keeps the milliseconds positive before 1970 as well: -0.25
    // becomes second -1 and 750 ms.
    const double whole = std::floor(unixTime);
    const time_t seconds = static_cast<time_t>(whole);
    int millis = static_cast<int>(std::lround((unixTime - whole) * 1000.0));
    time_t shown = seconds;
    // Rounding can reach a full second: 1.9996 gives 1000 ms, which is carried to show
    // 00:00:02.000 instead of a four-digit fraction.
    if (millis >= 1000) {
        millis -= 1000;
        ++shown;
    }
    std::tm utc{};
    gmtime_r(&shown, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

std::optional<double> ParseDateTime(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The length test must stay ahead of the first s[4], since the fixed positions below are read
    // without further checks.
    if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
        !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) ||
        s[16] != ':' || !Digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds; the sum at the end turns 23:59:60 into 00:00:00
    // of the next day.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    size_t i = 19;
    double fraction = 0.0;
    if (i < s.size() && s[i] == '.') {
        double scale = 0.1;
        ++i;
        const size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            fraction += (s[i] - '0') * scale;
            scale /= 10.0;
            ++i;
        }
        // A point needs at least one digit after it.
        if (i == start) {
            return std::nullopt;
        }
    }
    // Without a zone the time is taken as UTC. Anything after the seconds or fraction other than a
    // final Z or a complete +hh:mm or -hh:mm is refused.
    int offset = 0;
    if (i < s.size()) {
        if (s[i] == 'Z' && i + 1 == s.size()) {
            ++i;
        } else if ((s[i] == '+' || s[i] == '-') && s.size() == i + 6 && s[i + 3] == ':') {
            int oh, om;
            if (!Digits(s, i + 1, 2, oh) || !Digits(s, i + 4, 2, om) || oh > 14 || om > 59) {
                return std::nullopt;
            }
            // The offset is subtracted at the end, because local time runs ahead of UTC in a
            // positive zone: 12:00:00+02:00 has offset 7200 and yields 10:00 UTC.
            offset = (s[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
            i = s.size();
        } else {
            return std::nullopt;
        }
    }
    // Days from the civil date (proleptic Gregorian), without the C library's
    // local-time rules.
    const int y = year - (month <= 2 ? 1 : 0);
    // The year is counted from March, so that a leap day falls at its end. For 1970-01-01, y is
    // 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 gives day 0.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = int64_t(era) * 146097 + doe - 719468;
    return double(days * 86400 + hour * 3600 + minute * 60 + second - offset) + fraction;
}

// Adds up days, hours, minutes and seconds: P1DT12H is 86400 + 43200 = 129600. Years and months
// are refused because they have no fixed length in seconds, and a leading minus fails the test for
// P.
std::optional<double> ParseDuration(std::string_view s) {
    if (s.empty() || s[0] != 'P') {
        return std::nullopt;
    }
    double total = 0.0;
    bool inTime = false;
    bool any = false;
    size_t i = 1;
    while (i < s.size()) {
        if (s[i] == 'T') {
            if (inTime) {
                return std::nullopt;
            }
            inTime = true;
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) {
            ++i;
        }
        // Refuses a unit without a number and a number without a unit; the latter also keeps
        // s[i++] below within the text. The length limit keeps the value well inside what stod can
        // represent.
        if (i == start || i == s.size() || i - start > 12) {
            return std::nullopt;
        }
        const std::string number(s.substr(start, i - start));
        if (number.find('.') != number.rfind('.') || number.front() == '.' || number.back() == '.') {
            return std::nullopt;
        }
        const double value = std::stod(number);
        const char unit = s[i++];
        // Only seconds may carry a fraction: PT1.5S is accepted, PT1.5H is not.
        if (number.find('.') != std::string::npos && !(inTime && unit == 'S')) {
            return std::nullopt;
        }
        // inTime decides what M means: minutes after the T, while before it M would be months and
        // falls through to the refusal.
        if (!inTime && unit == 'D') {
            total += value * 86400.0;
        } else if (inTime && unit == 'H') {
            total += value * 3600.0;
        } else if (inTime && unit == 'M') {
            total += value * 60.0;
        } else if (inTime && unit == 'S') {
            total += value;
        } else {
            return std::nullopt;  // years, months, weeks or a misplaced unit
        }
        any = true;
    }
    // A bare P or PT names no amount and is refused rather than read as zero.
    if (!any) {
        return std::nullopt;
    }
    return total;
}

std::optional<double> ParseAbsoluteOrRelative(std::string_view text, double now) {
    // The first character decides, since a date starts with a digit: with now = 1000, PT60S gives
    // 1060. Empty text goes to ParseDateTime, which refuses it.
    if (!text.empty() && text[0] == 'P') {
        const std::optional<double> d = ParseDuration(text);
        return d ? std::optional<double>(now + *d) : std::nullopt;
    }
    return ParseDateTime(text);
}

// Reads the wall clock, not a steady one, because the result is compared with times that clients
// send.
double UnixNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

}  // namespace upflow::tools::onvif
