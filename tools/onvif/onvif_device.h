// upflow-watch --onvif: the camera as an ONVIF device, so that video
// recorders find it (WS-Discovery) and take its motion events from the event
// service's pull points. The watch's loop feeds it; it owns its HTTP listener,
// its subscriptions and its discovery socket, and never makes the loop wait.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "onvif/onvif_options.h"
#include "output/object_identities.h"

namespace upflow::tools {

class OnvifDevice {
public:
    virtual ~OnvifDevice() = default;
    // The objects published for a frame (`unixTime`: its time, seconds since 1970).
    virtual void Frame(double unixTime, const ObjectChanges& changes, size_t objectCount) = 0;
    // The pipeline stopped (idle, stuck, gone): `letGo`, the objects held
    // until then, leave and the motion properties go false.
    virtual void PipelineStopped(double unixTime, const std::vector<TrackedObject>& letGo) = 0;
    // "http://127.0.0.1:8000/onvif/device_service", as the program announces it.
    virtual std::string url() const = 0;
    // Says Bye on discovery, ends the subscriptions and stops serving.
    virtual void Stop() = 0;
};

// Whether this build has the device (cpp-httplib and expat for the target).
bool OnvifBuiltIn();

// Binds and starts serving; throws ToolError when the address cannot be
// bound, the certificate cannot be loaded or the build has no device.
std::unique_ptr<OnvifDevice> StartOnvifDevice(const OnvifConfig& config);

}  // namespace upflow::tools
