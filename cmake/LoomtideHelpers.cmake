# Shared warning set, sanitizers and test registration.

add_library(lt_warnings INTERFACE)
target_compile_options(lt_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2
    -Wimplicit-fallthrough -Wmissing-declarations -Wsuggest-override -Wvla -Wnon-virtual-dtor>
    $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wlogical-op>)
if(LT_WERROR)
    target_compile_options(lt_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
    # At -O3 GCC 12 reports overlaps, uses after free and uninitialized reads inside the standard
    # library's own string, stop_token and optional code: shown, but not errors there.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(lt_warnings INTERFACE
            $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-error=restrict
            -Wno-error=use-after-free -Wno-error=maybe-uninitialized>)
    endif()
endif()
target_compile_definitions(lt_warnings INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)

if(LT_SANITIZE)
    add_compile_options(-fsanitize=${LT_SANITIZE} -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=${LT_SANITIZE})
endif()

# lld where present: it links the large sanitizer-built test programs several times faster than
# GNU ld.
include(CheckLinkerFlag)
option(LT_USE_LLD "Link with lld when the compiler can use it" ON)
if(LT_USE_LLD)
    check_linker_flag(CXX -fuse-ld=lld LT_HAVE_LLD)
    if(LT_HAVE_LLD)
        add_link_options(-fuse-ld=lld)
    endif()
endif()

# Include paths start at the repository root (generated headers: at the build folder's).
include_directories(${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})

# lt_add_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(lt_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE lt_warnings ${ARG_PRIVATE_LIBS})
endfunction()

# lt_add_test(name SOURCES ... [LIBS ...] [WRAPPER cmd...] [LABELS ...])
# One GoogleTest executable per module. WRAPPER runs the whole executable under a command
# (xvfb-run, dbus-run-session); such suites are registered as one CTest test.
function(lt_add_test name)
    if(NOT LT_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;WRAPPER;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE lt_warnings ${ARG_LIBS} GTest::gtest GTest::gtest_main
                                          GTest::gmock)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    if("unsanitized" IN_LIST ARG_LABELS OR "gui" IN_LIST ARG_LABELS)
        add_dependencies(lt_unsanitized_suites ${name})
    endif()
    if(NOT "gui" IN_LIST ARG_LABELS)
        add_dependencies(lt_sanitized_suites ${name})
    endif()
    if(ARG_WRAPPER)
        add_test(NAME ${name} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${name}>)
        set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
    else()
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                             PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
    endif()
endfunction()

# lt_embed_files(<header> NAMESPACE <ns> FILES ...)
# Generates <header> (in the current binary folder) at build time, holding each file's bytes as
# a std::string_view named after the file. Add the header to a target's sources to build it.
function(lt_embed_files header)
    cmake_parse_arguments(ARG "" "NAMESPACE" "FILES" ${ARGN})
    set(output ${CMAKE_CURRENT_BINARY_DIR}/${header})
    list(TRANSFORM ARG_FILES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    string(REPLACE ";" "|" files "${ARG_FILES}")
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DNAMESPACE=${ARG_NAMESPACE}
                "-DFILES=${files}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
        DEPENDS ${ARG_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
        COMMENT "Embedding ${header}"
        VERBATIM)
endfunction()
