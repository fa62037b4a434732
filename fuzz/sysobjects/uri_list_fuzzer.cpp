// Reads arbitrary bytes as a URI list that another client put on the clipboard, through the scan
// that keeps its first URI for the URL format: what is kept is one whole line of the list, not a
// comment, and nothing is kept only when the list has no such line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sys/objects/clipboard_records.h"

namespace {

bool IsLineEnd(uint8_t c) {
    return c == '\n' || c == '\r';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> list(data, data + size);
    KeepFirstClipboardUri(&list);
    // The first line that is neither empty nor a comment.
    size_t start = 0;
    while (start < size) {
        size_t end = start;
        while (end < size && !IsLineEnd(data[end]))
            ++end;
        if (end > start && data[start] != '#') {
            if (list.size() != end - start || !std::equal(list.begin(), list.end(), data + start))
                __builtin_trap();
            return 0;
        }
        start = end + 1;
    }
    if (!list.empty()) __builtin_trap();
    return 0;
}
