// Rules about network addresses that every tool applies the same way: the
// web view's and the studio's listening address, the MQTT password rule.
#pragma once

#include <string>

namespace upflow::tools {

// Whether `host` names this machine's loopback interface only: "localhost",
// 127.0.0.0/8 or ::1. A name that resolves elsewhere is not trusted to. The
// web view and the MQTT password rule share it.
bool IsLoopbackHost(const std::string& host);

}  // namespace upflow::tools
