# Starting programs with an argument vector (posix_spawn).
lt_add_library(lt_platform_spawn
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/spawn_linux.cpp
    PUBLIC_LIBS lt_core)
lt_add_test(lt_platform_spawn_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/spawn_test.cpp
    LIBS lt_platform_spawn lt_platform_fd)
