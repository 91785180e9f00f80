// Counts heap allocations of this test binary to show that skipping extra keys allocates nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/json/test_types.h"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace lt::json::testing {
namespace {

TEST(JsonSkip, AllocatesNothing) {
    std::string value = R"({"a":[1,-2.5e3,true,null,"x\u00e9\n",{"b":{}}],"c":"plain"})";
    std::string deep = std::string(3000, '[') + std::string(3000, ']');
    for (const std::string& skipped : {value, deep}) {
        Reader r(skipped);
        long before = g_allocations.load();
        EXPECT_TRUE(r.skip_value());
        EXPECT_TRUE(r.end());
        EXPECT_EQ(g_allocations.load() - before, 0);
    }
}

TEST(JsonSkip, ExtraKeysOfARecordAllocateNothing) {
    // Only the known fields' values are stored; a short text fits in the string itself.
    std::string doc = R"({"extra":{"k":[1,2,3,{"deep":["x","y"]}]},"message":"short","more":[[]]})";
    long before = g_allocations.load();
    Reader r(doc);
    Failure f;
    ASSERT_TRUE(read(r, f));
    EXPECT_EQ(g_allocations.load() - before, 0);
    EXPECT_EQ(f.message, "short");
}

}  // namespace
}  // namespace lt::json::testing
