# The system folders table (the design's known folders).
lt_add_library(lt_platform_folders
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_folders_linux.cpp
    PUBLIC_LIBS lt_core)
lt_add_test(lt_platform_folders_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_folders_test.cpp
    LIBS lt_platform_folders)
