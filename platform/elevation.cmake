# Whether this process runs with administrator rights.
lt_add_library(lt_platform_elevation
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/elevation_linux.cpp
    PUBLIC_LIBS lt_core)
# Starting a program with administrator rights (pkexec).
lt_add_library(lt_platform_elevated_start
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/elevated_start_linux.cpp
    PUBLIC_LIBS lt_core)
lt_add_test(lt_platform_elevated_start_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/elevated_start_test.cpp
    LIBS lt_platform_elevated_start)
