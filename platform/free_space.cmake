#Free space of the volume that holds a folder.
lt_add_library(lt_platform_free_space SOURCES ${CMAKE_CURRENT_LIST_DIR} /
               free_space_linux.cpp PUBLIC_LIBS lt_core)
