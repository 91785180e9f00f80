// libFuzzer target for the install answer: parse_install reads valid answers straight from the
// text and falls back to the buffered reader on anything else. Whatever the direct reader takes
// must read the buffered way to an equal record, and parse_install must answer exactly as the
// buffered reader does, error text included. Built by scripts/test.d/20-fuzz-json.sh.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/model/install.h"

namespace {

[[noreturn]] void broken(const char* what) {
    __builtin_trap();
    (void)what;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    lt::model::Install direct;
    bool taken = lt::model::read_install_direct(body, direct);
    auto buffered = lt::model::read_install_buffered(body);
    if (taken && (!buffered || !(direct == *buffered)))
        broken("the direct reader took what the buffered one reads otherwise");
    auto combined = lt::model::parse_install(body);
    if (combined.has_value() != buffered.has_value())
        broken("parse_install and the buffered reader disagree");
    if (combined ? !(*combined == *buffered) : combined.error().message != buffered.error().message)
        broken("parse_install and the buffered reader disagree");
    return 0;
}
