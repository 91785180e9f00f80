# The running processes (from /proc).
lt_add_library(lt_platform_processes
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/processes_linux.cpp
    PUBLIC_LIBS lt_core
    PRIVATE_LIBS lt_platform_fd)
lt_add_test(lt_platform_processes_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/processes_test.cpp
    LIBS lt_platform_processes)
