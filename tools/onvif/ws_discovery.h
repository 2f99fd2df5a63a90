// WS-Discovery for the ONVIF device: answers Probes on UDP
// 239.255.255.250:3702 that ask for a device or a network video transmitter
// (or for scopes this device has), says Hello when it starts and Bye when it
// stops cleanly. Each interface with an IPv4 address joins the group; a probe
// is answered from, and with the XAddrs of, the interface it came in on.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "onvif/xml_tree.h"

namespace upflow::tools::onvif {

struct WsDiscoveryConfig {
    std::string endpoint;                                           // urn:uuid:...
    std::vector<std::string> scopes;                                // onvif://www.onvif.org/...
    std::string listenHost;                                         // the device's address; 0.0.0.0: every interface
    std::function<std::string(const std::string& host)> xaddrsFor;  // the device service's URL on `host`
    int port = 3702;
};

class WsDiscovery {
public:
    explicit WsDiscovery(WsDiscoveryConfig config);
    ~WsDiscovery();
    WsDiscovery(const WsDiscovery&) = delete;
    WsDiscovery& operator=(const WsDiscovery&) = delete;

    // Opens the socket (throws ToolError when it cannot), joins the group and says Hello.
    void Start();
    // Says Bye and closes.
    void Stop();

private:
    void Run();
    void Announce(const char* kind);
    std::vector<std::string> Addresses() const;

    WsDiscoveryConfig config_;
    int socket_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    uint64_t messageNumber_ = 0;
    uint64_t instance_ = 0;
};

// The ProbeMatches answer to a Probe, or empty when the Probe asks for what
// this device is not (other types, scopes it lacks), or is not a Probe at all.
std::string AnswerProbe(const XmlElement& envelope, const WsDiscoveryConfig& config, const std::string& xaddrs,
                        const std::string& messageId, const std::string& appSequence);

}  // namespace upflow::tools::onvif
