# The named pipe between the launcher and the installer helper.
lt_add_library(lt_platform_local_socket
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_socket_linux.cpp
    PUBLIC_LIBS lt_core)
lt_add_test(lt_platform_local_socket_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_socket_test.cpp
    LIBS lt_platform_local_socket)
