#include <cstddef>
#include <cstdint>

#include "platform/base/format.h"
#include "platform/base/property_list.h"

// Property lists come from files (user defaults, connection files): read them, and write back and
// describe whatever was read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto value = qelp::readPropertyList(data, size);
    if (value) {
        (void)qelp::writeBinaryPropertyList(*value);
        (void)qelp::describe(*value);
    }
    return 0;
}
