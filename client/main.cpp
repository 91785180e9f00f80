// loomtide: the launcher.
//
//   loomtide [loomtide://link]
//
// A second launch hands its arguments to the running launcher and ends with 0.

#include "client/app/launcher.h"

int main(int argc, char** argv) {
    lt::app::run(argc, argv);
}
