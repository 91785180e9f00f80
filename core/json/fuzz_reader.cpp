// libFuzzer target for the JSON reader: every reading path on arbitrary bytes must end in a value
// or an error, never a crash, a hang or a sanitizer report. Built by
// scripts/test.d/20-fuzz-json.sh.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/test_types.h"

using namespace lt::json;
using namespace lt::json::testing;

namespace {

[[noreturn]] void broken(const char* what) {
    __builtin_trap();
    (void)what;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    (void)from_json<Product>(text);
    (void)from_json<std::vector<Install>>(text);
    (void)from_json<std::map<std::string, Sample>>(text);
    (void)from_json<Channel>(text);
    (void)from_json<std::string>(text);
    (void)from_json<lt::Time>(text);
    (void)from_json<lt::Uuid>(text);

    Reader skipper(text);
    bool skipped = skipper.skip_value() && skipper.end();

    auto held = Value::parse(text);
    if (held) {
        // What holds must also skip, and write back to text that reads to the same writing.
        if (!skipped)
            broken("held but not skipped");
        auto once = to_json(*held);
        auto again = Value::parse(*once);
        if (!again || *to_json(*again) != *once)
            broken("held value does not round-trip");
        (void)from_value<Install>(*held, Held::Mode::buffered);
        (void)from_value<Product>(*held, Held::Mode::argument);
        (void)from_value<std::vector<PostInstall>>(*held, Held::Mode::buffered);
        (void)to_json(*held, Style::pretty);
    }
    return 0;
}
