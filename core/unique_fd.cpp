/*
 * Closes the owned descriptor, turning a failed close into an errno-based error.
 */
#include "core/unique_fd.h"

#include <cerrno>

#include "core/fs.h"

namespace lt {

Result<void> UniqueFd::close() {
    if (::close(release()) != 0)
        return fail(errno_error(errno));
    return {};
}

}  // namespace lt
