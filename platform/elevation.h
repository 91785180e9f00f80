#pragma once

#include <sys/types.h>

namespace lt::platform {

/// Whether the process runs with administrator rights: on Linux, an effective user id of 0.
bool is_elevated();

/// The user on whose behalf the process runs: the one pkexec names when it started us, else the
/// real user id.
uid_t invoking_user_id();

}  // namespace lt::platform
