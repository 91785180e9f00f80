# Whether this process runs with administrator rights.
lt_add_library(lt_platform_elevation
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/elevation_linux.cpp
    PUBLIC_LIBS lt_core)
