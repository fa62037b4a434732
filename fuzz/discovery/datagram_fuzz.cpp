// A datagram from any host of the network: the check, the decoded description and the browser's
// dictionary built from it must stay within the bytes received. A description that passes must
// come out of encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/windows/discovery/nb_client.h"
#include "client/windows/discovery/nb_protocol.h"
#include "client/windows/discovery/net_browser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A receiver reads at most one datagram's size.
    if (size > qelnb::kDatagramSize) size = qelnb::kDatagramSize;
    uint8_t type = 0;
    _HQEL_NBINF info;
    if (!qelnb::ParseDatagram(data, size, type, info)) return 0;
    if (!std::memchr(info.name, 0, sizeof info.name) || !std::memchr(info.desc, 0, sizeof info.desc))
        __builtin_trap();

    uint8_t again[qelnb::kInfoSize];
    qelnb::EncodeNBInfo(info, again);
    _HQEL_NBINF back;
    qelnb::DecodeNBInfo(again, back);
    if (std::memcmp(&back, &info, sizeof info) != 0) __builtin_trap();

    _HQEL_NBSITEM item;
    item.info = info;
    item.addr = "10.0.0.1";
    item.id = item.addr + ":" + std::to_string(int32_t(info._qel.port));
    item.state = type == qelnb::kIAmLost ? qelnb::kLost : qelnb::kNew;
    QELNBServerList list{item};
    const qelp::Value one = QELCNetBrowser::getServerItem(&item);
    const qelp::Value all = QELCNetBrowser::getServersList(&list);
    if (!one.isNone() && item.state != qelnb::kLost && all.find("items")->size() != 1) __builtin_trap();
    return 0;
}
