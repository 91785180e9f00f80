// The launcher as a test builds it: the self-update asks the feed named by LT_TEST_UPDATE_FEED
// (an address on 127.0.0.1) and trusts the minisign key in LT_TEST_UPDATE_PUBKEY. The shipped
// launcher has no such switch.

#include <cstdlib>

#include "client/app/launcher.h"

int main(int argc, char** argv) {
    const char* feed = std::getenv("LT_TEST_UPDATE_FEED");
    const char* key = std::getenv("LT_TEST_UPDATE_PUBKEY");
    if (feed != nullptr && key != nullptr)
        lt::app::use_update_feed_for_tests(feed, key);
    lt::app::run(argc, argv);
}
