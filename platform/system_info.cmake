# Small facts about this computer.
lt_add_library(lt_platform_system
    SOURCES computer_name_linux.cpp os_name_linux.cpp
    PUBLIC_LIBS lt_core)
lt_add_test(lt_platform_system_test
    SOURCES os_name_test.cpp
    LIBS lt_platform_system)
