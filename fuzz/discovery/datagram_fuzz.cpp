// A datagram from any host of the network: the check, the decoded description and the browser's
// dictionary built from it must stay within the bytes received. A description that passes must
// come out of encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "client/windows/discovery/nb_client.h"
#include "client/windows/discovery/nb_protocol.h"
#include "client/windows/discovery/net_browser.h"

namespace {

// The input also as a flood: records of five bytes (type, sender, port low and high, how many
// ports from there) become that many answers, each taken into one list whose bound the first
// byte sets small (so that a short input floods it). The list never holds more than its bound
// nor one server twice, however many senders and ports answer. Twice the largest bound of
// answers fill the list and evict all of it; more only repeat that.
constexpr size_t kMaxAnswers = 32;

void Flood(const uint8_t* data, size_t size) {
    if (size == 0) return;
    const size_t bound = 1 + data[0] % 16;
    size_t answers = 0;
    QELNBServerList list;
    uint64_t datagrams = 0;
    time_t now = 1000;
    for (size_t at = 0; at + 5 <= size; at += 5) {
        const uint8_t type = data[at] % 3 == 0   ? qelnb::kIAmHere
                             : data[at] % 3 == 1 ? qelnb::kIAmLost
                                                 : qelnb::kRetInfo;
        const unsigned count = 1u + data[at + 4] % 32;
        for (unsigned k = 0; k < count && answers < kMaxAnswers; ++k, ++answers) {
            _HQEL_NBSITEM item;
            std::strcpy(item.info.name, k % 2 ? "a" : "b");
            item.info._qel.port = uint32_t(data[at + 2] | data[at + 3] << 8) + k;
            item.info._qel.stat = 1;
            // "10.0.0.N" and "10.0.0.N:PORT", written in place (the strings were a share of a run).
            char id[32] = "10.0.0.";
            char* end = std::to_chars(id + 7, id + sizeof id, data[at + 1]).ptr;
            item.addr.assign(id, end);
            *end++ = ':';
            end = std::to_chars(end, id + sizeof id, int32_t(item.info._qel.port)).ptr;
            item.id.assign(id, end);
            qelnb::TakeAnswer(list, datagrams, type, now, item, bound);
            if (list.size() > bound || item.answered != datagrams) __builtin_trap();
        }
        ++now;
        // The client's aging drops the lost ones.
        if (data[at] & 0x80) {
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [](const _HQEL_NBSITEM& i) { return i.state == qelnb::kLost; }),
                       list.end());
        }
    }
    std::vector<std::string> ids;
    for (const auto& item : list)
        ids.push_back(item.id);
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) __builtin_trap();
    // The browser's dictionary of the flooded list, for the small bounds only: each server is
    // the same code again, and a long list of them took most of a run.
    if (bound > 4) return;
    const qelp::Value all = QELCNetBrowser::getServersList(&list);
    if (const qelp::Value* items = all.find("items"); items && items->size() > qelnb::kMaxServers)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Flood(data, size);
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
