# Opening addresses and revealing files (GIO only: no GTK).
find_package(PkgConfig REQUIRED)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
lt_add_library(lt_platform_opener
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/opener_linux.cpp
    PUBLIC_LIBS lt_core
    PRIVATE_LIBS PkgConfig::GIO)
lt_add_test(lt_platform_opener_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/opener_test.cpp
    LIBS lt_platform_opener)
