#include "client/app/quit_guard.h"

#include "client/app/log_targets.h"
#include "client/app/main_window.h"
#include "client/library/queue.h"
#include "core/json/json.h"
#include "core/log.h"

namespace lt::app {

std::vector<std::string> LibraryJobs::active_job_names() const {
    return library::active_job_names(library_);
}

bool QuitGuard::confirm_quit_if_busy(QuitAsk asked) {
    if (quit_confirmed_.load())
        return false;
    const ActiveJobs* jobs = jobs_ ? jobs_() : nullptr;
    std::vector<std::string> names = jobs ? jobs->active_job_names() : std::vector<std::string>{};
    if (names.empty())
        return false;
    // The dialog shown last is the one the user answers.
    restart_asked_.store(asked == QuitAsk::restart);
    app_.show_main_window();
    app_.emit("confirm-quit", json::to_json(names).value_or("[]"));
    return true;
}

bool QuitGuard::refuse_close(std::string_view window_label) {
    return window_label == main_window_label && confirm_quit_if_busy();
}

bool QuitGuard::refuse_exit(bool carries_code) {
    return !carries_code && confirm_quit_if_busy();
}

void QuitGuard::quit_app() {
    quit_confirmed_.exchange(true);
    LT_LOG_INFO(log_target, "quitting with downloads in progress (confirmed)");
    if (restart_asked_.exchange(false) && restart_) {
        // Returns only when neither the update nor a plain restart could be started; the
        // launcher then stays as it is rather than leave the user with none.
        restart_();
        return;
    }
    app_.request_exit(0);
}

}  // namespace lt::app
