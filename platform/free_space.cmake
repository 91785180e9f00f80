#Free space of the volume that holds a folder.
lt_add_library(lt_platform_free_space SOURCES ${CMAKE_CURRENT_LIST_DIR} /
               free_space_linux.cpp PUBLIC_LIBS lt_core)
lt_add_test(lt_platform_free_space_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/free_space_test.cpp
    LIBS lt_platform_free_space lt_test_support)
