# An owned file descriptor (header only).
add_library(lt_platform_fd INTERFACE)
target_link_libraries(lt_platform_fd INTERFACE lt_core)
