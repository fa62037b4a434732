#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/demo-server/demo_server.h"

namespace qel_demo {

// A demo server for RDP clients (xfreerdp /sec:rdp) on 127.0.0.1:port, with the login of the
// native one; nullptr, with the reason, when it cannot start.
std::unique_ptr<DemoServer> StartRdpDemo(const Options& native, uint16_t port, const std::string& libraryDir,
                                         std::string* error);

} // namespace qel_demo
