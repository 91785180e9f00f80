// The single-instance plug-in: claims the socket at setup and hands later launches to the
// callback on the main thread.

#include <glib-unix.h>
#include <unistd.h>

#include <thread>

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
    LT_ASSIGN_OR_RETURN(auto data_dir, app.data_dir());
    LT_ASSIGN_OR_RETURN(auto folder, single_instance_folder(data_dir, &notes_));
    LT_ASSIGN_OR_RETURN(listener_, claim_single_instance(folder, self, &notes_));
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
            auto connection = w->plugin->listener_->accept_peer();
            if (!connection)
                return G_SOURCE_CONTINUE;
            // A peer may take its time or send nothing at all: read on a thread of its own and
            // come back to the main thread with the launch. The plug-in lives as long as the
            // process, which never destroys it.
            std::thread([plugin = w->plugin, app = w->app, fd = *connection] {
                auto launch = read_launch(fd);
                if (launch && plugin->callback_)
                    app->post_to_main([plugin, app, launch = std::move(*launch)] {
                        plugin->callback_(*app, launch);
                    });
            }).detach();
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
