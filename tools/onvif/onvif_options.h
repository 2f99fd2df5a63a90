// The command line of upflow-watch --onvif: where the device listens, who may
// use it, how its media service names the camera's stream, and whether it
// answers discovery. Kept apart from the device itself, so that every build
// has the same flags and one without the device says so.
#pragma once

#include <string>
#include <vector>

#include "web/http_options.h"

namespace CLI {
class App;
}

namespace upflow::tools {

struct OnvifOptions {
    std::string listen;           // [ADDR:]PORT; empty: no device
    std::string credentialsFile;  // user:password lines
    std::string certFile, keyFile;
    std::string streamUri;     // the camera's own RTSP stream
    std::string streamFormat;  // ENCODING:WIDTHxHEIGHT; empty: asked of ffprobe
    bool discovery = false;
};

void AddOnvifOptions(CLI::App& app, OnvifOptions& options);

struct OnvifStream {
    std::string uri;                // empty: none; the media service then says so
    std::string encoding = "H264";  // JPEG, MPEG4 or H264
    int width = 0, height = 0;
};

struct OnvifConfig {
    std::string host;  // without brackets
    int port = 0;      // 0: the system chooses
    bool loopback = true;
    std::vector<HttpUser> users;  // empty: no authentication (loopback only)
    std::string certFile, keyFile;
    OnvifStream stream;
    bool discovery = false;
    std::string cameraId;     // the serial number, the name and location scopes
    std::string version;      // the firmware version
    std::string snapshotUri;  // the live view's /snapshot.jpg; empty: none
};

// Checks the options (kExitUsage for a bad command line, naming the option),
// reads the credentials file (owner-only, as every credentials file) and,
// when the stream's format is not given, asks ffprobe for it once.
OnvifConfig ResolveOnvifOptions(const OnvifOptions& options, const std::string& cameraId, const std::string& version);

// "H264:1920x1080" into the stream's encoding and size; false when malformed.
bool ParseStreamFormat(const std::string& text, OnvifStream& stream);

}  // namespace upflow::tools
