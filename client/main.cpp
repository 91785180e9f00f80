// loomtide: the launcher.
//
//   loomtide [loomtide://link]
//
// A second launch hands its arguments to the running launcher and ends with 0.

#include "client/app/launcher.h"
#include "core/memory.h"

int main(int argc, char** argv) {
    // A job starts many short threads (eight downloads, the file checks, the helper's reader);
    // a few heaps serve them without holding tens of MB that were freed.
    lt::limit_heaps(4);
    lt::app::run(argc, argv);
}
