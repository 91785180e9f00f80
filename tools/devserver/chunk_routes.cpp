// The chunk store: the sealed chunks of the published sample builds at /chunks/<id>.

#include "tools/chunkstore/chunk_store.h"
#include "tools/devserver/routes.h"

namespace lt::devserver {

void add_chunk_routes(httplib::Server& server, RouteContext& context) {
    tools::mount_chunk_store(server, "/chunks/", context.state.data().root / "chunks",
                             context.chunk_rate);
}

}  // namespace lt::devserver
