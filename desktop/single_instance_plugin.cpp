// The single-instance plug-in: claims the socket at setup and hands later launches to the
// callback on the main thread.

#include <glib-unix.h>
#include <unistd.h>

#include "core/check.h"
#include "desktop/glib_ptr.h"
#include "desktop/plugins.h"

namespace lt::desktop {

SingleInstance::SingleInstance(Callback on_second_instance)
    : callback_(std::move(on_second_instance)) {}

SingleInstance::~SingleInstance() {
    if (watch_ != 0)
        g_source_remove(watch_);
}

Result<void> SingleInstance::setup(AppHandle& app, const std::vector<std::string>& args) {
    SecondLaunch self;
    self.args = args;
    if (GText cwd{g_get_current_dir()})
        self.cwd = cwd.get();
    LT_ASSIGN_OR_RETURN(
        listener_, claim_single_instance(single_instance_name(app.identifier(), getuid()), self));
    if (!listener_)
        exit_process(0);  // the running instance has our arguments

    struct Watch {
        SingleInstance* plugin;
        AppHandle* app;
    };
    watch_ = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, listener_->fd(), G_IO_IN,
        +[](gint, GIOCondition, gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            if (auto launch = w->plugin->listener_->accept_one(); launch && w->plugin->callback_)
                w->plugin->callback_(*w->app, *launch);
            return G_SOURCE_CONTINUE;
        },
        new Watch{this, &app}, +[](gpointer data) { delete static_cast<Watch*>(data); });
    return {};
}

void SingleInstance::before_exit(AppHandle&) {
    if (watch_ != 0)
        g_source_remove(watch_);
    watch_ = 0;
    listener_.reset();
}

}  // namespace lt::desktop
