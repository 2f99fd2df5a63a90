/*
 * Makes the device findable on the local network by speaking WS-Discovery over one UDP socket.
 * Start opens the socket, joins the multicast group on the device's addresses, sends Hello and
 * then starts a thread in Run. Run parses incoming datagrams with ParseXml and passes the tree to
 * AnswerProbe, which works only on its arguments and returns the reply text, or an empty string
 * for silence. Stop ends the thread, sends Bye and closes the socket. messageNumber_ needs no lock
 * because Announce runs only before the thread starts or after it was joined.
 */
#include "onvif/ws_discovery.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "base/tool_error.h"
#include "onvif/request_authentication.h"
#include "onvif/soap_message.h"

namespace upflow::tools::onvif {

namespace {

constexpr const char* kGroup = "239.255.255.250";
constexpr const char* kDiscoveryNs = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
// WS-Discovery 2005/04 builds on this older addressing namespace, not on kAddressingNs from
// soap_message.h. A MessageID in the newer namespace is not found by AnswerProbe.
constexpr const char* kOldAddressingNs = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr const char* kNetworkNs = "http://www.onvif.org/ver10/network/wsdl";
// A probe is small; anything larger is not read whole and so not answered.
constexpr size_t kMaxDatagram = 8192;

std::string Uuid() {
    std::string r = RandomBytes(16);
    // Marks the random bytes as a version 4 UUID: the high four bits of byte 6 become 4 and the
    // top two bits of byte 8 become 10. For example 0xab turns into 0x4b in byte 6, and 0xff into
    // 0xbf in byte 8.
    r[6] = static_cast<char>((r[6] & 0x0f) | 0x40);
    r[8] = static_cast<char>((r[8] & 0x3f) | 0x80);
    std::string out = "urn:uuid:";
    for (int i = 0; i < 16; ++i) {
        // The cast matters where char is signed: a byte such as 0xff would otherwise be formatted
        // as a negative number. Dashes after bytes 3, 5, 7 and 9 give the 8-4-4-4-12 grouping.
        out += fmt::format("{:02x}", static_cast<unsigned char>(r[i]));
        if (i == 3 || i == 5 || i == 7 || i == 9) {
            out += '-';
        }
    }
    return out;
}

// Header and body are inserted as finished XML, so callers must escape any plain text first.
// SoapEnvelope's prefixes would not do here, because kEnvelopeNamespaces binds wsa to the newer
// addressing namespace.
std::string Envelope(const std::string& header, const std::string& body) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<env:Envelope "
        "xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:wsa=\"{}\" xmlns:d=\"{}\" xmlns:dn=\"{}\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">"
        "<env:Header>{}</env:Header><env:Body>{}</env:Body></env:Envelope>\n",
        kOldAddressingNs, kDiscoveryNs, kNetworkNs, header, body);
}

// Receivers split the list at white space, so a scope must not contain any itself.
std::string ScopesText(const std::vector<std::string>& scopes) {
    std::string out;
    for (const std::string& s : scopes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += XmlEscape(s);
    }
    return out;
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        // isspace is undefined for negative values, hence the cast for bytes above 0x7f.
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
        const size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
        // Trailing white space leaves i equal to start at the end of the text; the check keeps an
        // empty word out. " a  b " gives "a" and "b".
        if (i > start) {
            out.push_back(text.substr(start, i - start));
        }
    }
    return out;
}

// RFC 3986 prefix matching by path segments, as the default MatchBy asks.
bool ScopeMatches(const std::string& asked, const std::string& have) {
    std::string a = asked, h = have;
    // A trailing slash would spoil the segment test below: "a/b/" is cut to "a/b", so that it
    // matches "a/b" as well as "a/b/c".
    while (a.size() > 1 && a.back() == '/') {
        a.pop_back();
    }
    if (h.compare(0, a.size(), a) != 0) {
        return false;
    }
    // The prefix has to end where a segment ends: "a/b" matches "a/b/c" but not "a/bc". Reading
    // h[a.size()] stays in range, as h is longer than a once the sizes differ.
    return h.size() == a.size() || h[a.size()] == '/';
}

}  // namespace

// Types and Scopes act as filters: one that is absent or blank restricts nothing, while each entry
// listed must be met. Identifier and sequence come in from the caller, so equal arguments give
// equal answers.
std::string AnswerProbe(const XmlElement& envelope, const WsDiscoveryConfig& config, const std::string& xaddrs,
                        const std::string& messageId, const std::string& appSequence) {
    if (!envelope.Is(kSoapNs, "Envelope")) {
        return {};
    }
    const XmlElement* body = envelope.Child(kSoapNs, "Body");
    const XmlElement* probe = body ? body->Child(kDiscoveryNs, "Probe") : nullptr;
    if (probe == nullptr) {
        return {};
    }
    const XmlElement* header = envelope.Child(kSoapNs, "Header");
    const XmlElement* idElement = header ? header->Child(kOldAddressingNs, "MessageID") : nullptr;
    // A Probe without a MessageID is still answered, with an empty RelatesTo.
    const std::string relatesTo = idElement ? idElement->Trimmed() : std::string();
    if (const XmlElement* types = probe->Child(kDiscoveryNs, "Types")) {
        for (const std::string& qname : Words(types->text)) {
            const size_t colon = qname.find(':');
            // Prefixes are the sender's choice, so the namespace is compared and not the prefix:
            // "x:Device" is accepted if x is bound to the device namespace. A name without a colon
            // takes the default namespace in scope.
            const std::optional<std::string> ns =
                types->ResolvePrefix(colon == std::string::npos ? std::string() : qname.substr(0, colon));
            const std::string local = colon == std::string::npos ? qname : qname.substr(colon + 1);
            // An undeclared prefix leaves ns empty and counts as a foreign type. The two types
            // accepted here are the ones advertised in ProbeMatches and Hello, so the three places
            // must change together.
            const bool ours = ns && ((*ns == kNetworkNs && local == "NetworkVideoTransmitter") ||
                                     (*ns == "http://www.onvif.org/ver10/device/wsdl" && local == "Device"));
            if (!ours) {
                return {};  // every type asked for must be one of this device's
            }
        }
    }
    if (const XmlElement* scopes = probe->Child(kDiscoveryNs, "Scopes")) {
        const std::string matchBy =
            scopes->Attribute("", "MatchBy").value_or("http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986");
        for (const std::string& asked : Words(scopes->text)) {
            bool found = false;
            for (const std::string& have : config.scopes) {
                // strcmp0 asks for exact equality; without a MatchBy attribute the default leads
                // to prefix matching in ScopeMatches.
                if (matchBy == "http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0" ? asked == have
                                                                                         : ScopeMatches(asked, have)) {
                    found = true;
                }
            }
            if (!found) {
                return {};
            }
        }
    }
    // relatesTo is text from the network and has to be escaped before it is echoed. appSequence is
    // already an XML element and goes in unchanged.
    const std::string head = fmt::format(
        "<wsa:MessageID>{}</wsa:MessageID><wsa:RelatesTo>{}</wsa:RelatesTo>"
        "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
        "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>{}",
        messageId, XmlEscape(relatesTo), appSequence);
    const std::string match = fmt::format(
        "<d:ProbeMatches><d:ProbeMatch><wsa:EndpointReference><wsa:Address>{}</wsa:Address></wsa:EndpointReference>"
        "<d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types><d:Scopes>{}</d:Scopes><d:XAddrs>{}</d:XAddrs>"
        "<d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches>",
        config.endpoint, ScopesText(config.scopes), XmlEscape(xaddrs));
    return Envelope(head, match);
}

WsDiscovery::WsDiscovery(WsDiscoveryConfig config) : config_(std::move(config)) {
    // Message numbers restart with each object, so the start time in seconds serves as InstanceId:
    // a run begun in a later second has a higher one, and receivers can tell its messages from
    // older ones.
    instance_ = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Destroying a std::thread that is still joinable ends the process, so the thread has to be joined
// here if nobody called Stop.
WsDiscovery::~WsDiscovery() { Stop(); }

// Read afresh at each call, so Bye goes to the interfaces that are up at that moment, which may
// differ from those that got Hello.
std::vector<std::string> WsDiscovery::Addresses() const {
    std::vector<std::string> out;
    if (config_.listenHost != "0.0.0.0") {
        out.push_back(config_.listenHost);
        return out;
    }
    ifaddrs* list = nullptr;
    // A failed query looks like a host without interfaces: Start then warns and no announcement is
    // sent.
    if (getifaddrs(&list) != 0) {
        return out;
    }
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // ifa_addr is null for an interface that has no address, so it is tested before the family
        // is read.
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET && (a->ifa_flags & IFF_LOOPBACK) == 0 &&
            (a->ifa_flags & IFF_UP) != 0) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
            out.push_back(text);
        }
    }
    freeifaddrs(list);
    return out;
}

void WsDiscovery::Start() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        throw ToolError("--onvif-discovery: cannot open a UDP socket: " + ErrnoText(errno));
    }
    const int one = 1;
    // Lets other discovery programs on this host that set the same option share the port.
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Makes the kernel attach the local address to each datagram; Run needs it to choose the host
    // for XAddrs.
    setsockopt(socket_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(config_.port));
    // Bound to any address even when listenHost names one, because on Linux a socket bound to a
    // unicast address does not receive datagrams sent to the group.
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(socket_);
        // Stop takes a negative socket as not started and returns at once.
        socket_ = -1;
        throw ToolError(fmt::format("--onvif-discovery: cannot bind UDP port {}: {}", config_.port, ErrnoText(error)));
    }
    int joined = 0;
    for (const std::string& address : Addresses()) {
        ip_mreq group{};
        inet_pton(AF_INET, kGroup, &group.imr_multiaddr);
        inet_pton(AF_INET, address.c_str(), &group.imr_interface);
        // An interface that cannot join is passed over; only when none joins is a warning printed,
        // and Start goes on even then.
        if (setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0) {
            ++joined;
        }
    }
    if (joined == 0) {
        std::cerr << "upflow-watch: onvif: discovery joined no interface (no IPv4 address up); probes go unanswered"
                  << std::endl;
    }
    Announce("Hello");
    thread_ = std::thread([this] { Run(); });
}

// Sends one message per address, since XAddrs must name a host reachable on that interface. Each
// copy has its own MessageID and message number.
void WsDiscovery::Announce(const char* kind) {
    const bool hello = std::strcmp(kind, "Hello") == 0;
    for (const std::string& address : Addresses()) {
        const std::string head = fmt::format(
            "<wsa:MessageID>{}</wsa:MessageID><wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
            "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/{}</wsa:Action>"
            "<d:AppSequence InstanceId=\"{}\" MessageNumber=\"{}\"/>",
            Uuid(), kind, instance_, ++messageNumber_);
        std::string body = fmt::format(
            "<d:{0}><wsa:EndpointReference><wsa:Address>{1}</wsa:Address>"
            "</wsa:EndpointReference>",
            kind, config_.endpoint);
        // Bye needs only the endpoint to say who is leaving; types, scopes and addresses are for
        // Hello.
        if (hello) {
            body += fmt::format(
                "<d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types><d:Scopes>{}</d:Scopes>"
                "<d:XAddrs>{}</d:XAddrs>",
                ScopesText(config_.scopes), XmlEscape(config_.xaddrsFor(address)));
        }
        body += fmt::format("<d:MetadataVersion>1</d:MetadataVersion></d:{}>", kind);
        const std::string message = Envelope(head, body);
        in_addr from{};
        inet_pton(AF_INET, address.c_str(), &from);
        // Without this the routing table would choose the interface, and all copies could leave
        // through the same one.
        setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(3702);
        inet_pton(AF_INET, kGroup, &to.sin_addr);
        ::sendto(socket_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
}

void WsDiscovery::Run() {
    // The extra byte reveals oversized datagrams: one of 8193 bytes or more fills the buffer,
    // reads as 8193 and is dropped below, where a buffer of 8192 would pass it on cut short.
    std::vector<char> buffer(kMaxDatagram + 1);
    while (!stopping_.load()) {
        pollfd p{socket_, POLLIN, 0};
        // The timeout bounds how long Stop waits for the thread to see stopping_, about 200 ms
        // when idle. An interrupted poll also just leads to another round.
        if (::poll(&p, 1, 200) <= 0) {
            continue;
        }
        sockaddr_in peer{};
        iovec io{buffer.data(), buffer.size()};
        char control[256];
        msghdr message{};
        message.msg_name = &peer;
        message.msg_namelen = sizeof peer;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(socket_, &message, 0);
        if (got <= 0 || static_cast<size_t>(got) > kMaxDatagram) {
            continue;
        }
        // The address the probe reached: the answer's XAddrs name it.
        std::string local = config_.listenHost;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                // Copied out because the control data need not be aligned for in_pktinfo.
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &info.ipi_spec_dst, text, sizeof text);
                // A configured address takes precedence over the one the datagram arrived on.
                if (config_.listenHost == "0.0.0.0") {
                    local = text;
                }
            }
        }
        std::string error;
        const std::unique_ptr<XmlElement> envelope =
            ParseXml(std::string_view(buffer.data(), static_cast<size_t>(got)), error);
        if (!envelope) {
            continue;  // not ours to answer; a probe that cannot be read gets nothing
        }
        // The number is used up even if AnswerProbe then returns nothing, so numbers seen by
        // receivers rise but may have gaps.
        const std::string sequence =
            fmt::format("<d:AppSequence InstanceId=\"{}\" MessageNumber=\"{}\"/>", instance_, ++messageNumber_);
        const std::string answer = AnswerProbe(*envelope, config_, config_.xaddrsFor(local), Uuid(), sequence);
        if (!answer.empty()) {
            ::sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        }
    }
}

void WsDiscovery::Stop() {
    // The exchange lets only the first caller go on, so a Stop followed by the destructor says Bye
    // once.
    if (socket_ < 0 || stopping_.exchange(true)) {
        return;
    }
    if (thread_.joinable()) {
        // Joined before Bye and close, because Run uses socket_ and messageNumber_ until it
        // returns.
        thread_.join();
    }
    Announce("Bye");
    ::close(socket_);
    socket_ = -1;
}

}  // namespace upflow::tools::onvif
