# Small facts about this computer.
lt_add_library(lt_platform_system
    SOURCES computer_name_linux.cpp
    PUBLIC_LIBS lt_core)
