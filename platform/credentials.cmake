find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

# The credential store stands alone so that programs which must not link libsecret (the
# elevated helper) never pull it in.
lt_add_library(lt_platform_credentials
    SOURCES credentials_linux.cpp
    PUBLIC_LIBS lt_core
    PRIVATE_LIBS PkgConfig::LIBSECRET)

# The round trip through a real Secret Service runs inside a private keyring session.
lt_add_test(lt_platform_credentials_test
    SOURCES credentials_test.cpp
    LIBS lt_platform_credentials lt_memory_credentials
    WRAPPER ${PROJECT_SOURCE_DIR}/scripts/with_keyring.sh
    TIMEOUT 120)

# Without any Secret Service the store must fail, never fall back to something weaker.
lt_add_test(lt_platform_credentials_nobus_test
    SOURCES credentials_nobus_test.cpp
    LIBS lt_platform_credentials)
