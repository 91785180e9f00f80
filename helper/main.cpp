#include "core/check.h"
#include "helper/helper_main.h"

int main(int argc, char** argv) {
    lt::exit_process(lt::helper::helper_main(argc, argv));
}
