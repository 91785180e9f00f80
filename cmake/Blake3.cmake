# BLAKE3 from the official C sources that Debian's librust-blake3-dev installs. The folder name
# carries the version, so take the newest one present.
file(GLOB LT_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
if(NOT LT_BLAKE3_DIRS)
    message(FATAL_ERROR "BLAKE3 C sources not found: run scripts/bootstrap (librust-blake3-dev)")
endif()
list(SORT LT_BLAKE3_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET LT_BLAKE3_DIRS 0 LT_BLAKE3_DIR)
add_library(blake3 STATIC
    ${LT_BLAKE3_DIR}/blake3.c
    ${LT_BLAKE3_DIR}/blake3_dispatch.c
    ${LT_BLAKE3_DIR}/blake3_portable.c
    ${LT_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${LT_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${LT_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${LT_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${LT_BLAKE3_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
