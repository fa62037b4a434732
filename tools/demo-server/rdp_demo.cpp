// The demo server for RDP clients: the same desktop, served through the RDP socket adapter on
// a loopback port of its own.

#include "tools/demo-server/rdp_demo.h"

#include "sys/util/qel_image_record.h"

namespace qel_demo {

std::vector<Window> DemoServer::RdpWindows() {
    return {{(0x61u << 16) | 5, "Gradient (RGBA)", 0, 0, 800, 600, kQELImageRGBABottomUp, kQELCompressionNone,
             true}};
}

std::unique_ptr<DemoServer> StartRdpDemo(const Options& native, uint16_t port, const std::string& libraryDir,
                                         std::string* error) {
    Options options = native;
    options.port = port;
    options.rdp = true;
    auto server = std::make_unique<DemoServer>(options);
    if (!server->Start(libraryDir, error)) return nullptr;
    return server;
}

} // namespace qel_demo
