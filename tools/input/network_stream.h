// Network streams (rtsp://, rtsps://, http(s)://, udp://, srt://) decoded by
// ffmpeg, kept alive: a stream that ends, fails or stalls is reopened with a
// growing pause, for as long as the run lasts.
#pragma once

#include <memory>
#include <string>

#include "input/frame_source.h"

namespace upflow::tools {

// True for the URL schemes read as network streams.
bool IsNetworkUrl(const std::string& input);

// `text` with the user information of every URL in it ("rtsp://u:p@cam/x")
// replaced by "***" ("rtsp://***@cam/x"), for messages and logs.
std::string MaskUrlUserinfo(const std::string& text);

// `url` with the user name and password put in as its user information,
// percent-encoded. `url` must carry none of its own.
std::string UrlWithCredentials(const std::string& url, const std::string& username,
                               const std::string& password);

// The script ffmpeg reads on its standard input to open the stream: the URL
// (with the credentials) goes there, not into ffmpeg's argument vector, which
// every user sees in the process list. Throws ToolError for a URL that
// cannot be written into it (control characters).
std::string StreamOpenScript(const std::string& url, const StreamOptions& options);

// Opens the stream and waits for its first frame, retrying with the same
// growing pause as after a drop; a signal ends the wait with
// ToolError(kExitInterrupted). Throws ToolError (kExitUsage) for a URL that
// carries a user name or password.
std::unique_ptr<FrameSource> OpenNetworkStream(const std::string& url, const StreamOptions& options);

}  // namespace upflow::tools
