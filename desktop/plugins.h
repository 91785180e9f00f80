#pragma once

// The framework's plug-in components: single instance, deep links, opener and clipboard.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/single_instance.h"

namespace lt::desktop {

/// Keeps one process per user: a second launch hands its arguments and working folder to the
/// running instance (whose callback runs on the main thread) and exits with 0 while it is set up.
class SingleInstance final : public Plugin {
public:
    using Callback = std::function<void(AppHandle& app, const SecondLaunch& launch)>;
    explicit SingleInstance(Callback on_second_instance);
    ~SingleInstance() override;

    std::string_view name() const override { return "single-instance"; }
    Result<void> setup(AppHandle& app, const std::vector<std::string>& args) override;
    /// Lets the next launch become the instance at once, even while this one still finishes.
    void before_exit(AppHandle& app) override;

    /// What set-up found in the way and put right, or worked around, for the log (which isn't
    /// open yet while it runs).
    const std::vector<std::string>& notes() const { return notes_; }

private:
    Callback callback_;
    std::vector<std::string> notes_;
    std::unique_ptr<SingleInstanceListener> listener_;
    unsigned watch_ = 0;
};

/// The link of a launch: exactly one argument after the program path that is an absolute URL
/// of one of `schemes` (compared ignoring ASCII case). The scheme is written in lower case.
std::optional<std::string> link_from_args(const std::vector<std::string>& args,
                                          const std::vector<std::string>& schemes);

/// Makes `exe` the desktop's handler of `schemes` for this user, as Linux desktops expect: a
/// desktop entry "<identifier>.url-handler.desktop" in the user's applications folder
/// ($XDG_DATA_HOME/applications) whose MimeType lists "x-scheme-handler/<scheme>" for each,
/// named as each type's default in the user's mimeapps.list ($XDG_CONFIG_HOME). Other entries
/// of that file are kept. Files are rewritten only when their content changes.
Result<void> register_url_schemes(const std::string& identifier, const std::string& name,
                                  const std::filesystem::path& exe,
                                  const std::vector<std::string>& schemes);

/// Deep links of the application's URL schemes: the link the process was started with, and
/// links of later launches, announced as the event "deep-link://new-url" (a JSON array of URLs).
/// At setup the running program registers itself as the schemes' handler, so that a browser
/// hands such links to it.
class DeepLink final : public Plugin {
public:
    explicit DeepLink(std::vector<std::string> schemes);

    std::string_view name() const override { return "deep-link"; }
    Result<void> setup(AppHandle& app, const std::vector<std::string>& args) override;
    bool handle(AppHandle& app, Invoke& call) override;

    /// The current links (the launch link, or the newest forwarded one); none when there is none.
    std::optional<std::vector<std::string>> get_current() const;
    /// A later launch's arguments (from the single-instance callback). Any thread.
    void handle_cli_arguments(AppHandle& app, const std::vector<std::string>& args);

private:
    std::vector<std::string> schemes_;
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> current_;
};

/// The page side of the system opener (platform/opener.h): its script turns clicks on outward
/// links (target "_blank", or Ctrl/Shift held) into "plugin:opener|open_url" calls instead of
/// navigations.
class Opener final : public Plugin {
public:
    std::string_view name() const override { return "opener"; }
    std::string init_script() const override;
};

/// The system clipboard. Text put there is handed to the clipboard manager at once, where one
/// runs; where none runs, an ending application keeps offering it until something has taken it
/// (or `hold_limit` passed), so that copying and then quitting does not lose the text.
class Clipboard final : public Plugin {
public:
    static constexpr std::chrono::seconds hold_limit{120};

    std::string_view name() const override { return "clipboard-manager"; }

    /// Puts plain text on the clipboard. Any thread: the work runs on the main thread, and a
    /// caller on another thread waits for it.
    Result<void> write_text(AppHandle& app, std::string text);
    /// The clipboard's text, if any. Main thread.
    std::optional<std::string> read_text();
    void before_exit(AppHandle& app) override;

    /// What this process offers on the clipboard; main thread only.
    struct Offer {
        std::string text;
        bool taken = false;  // someone asked for the text
        bool owned = true;   // still ours
    };

private:
    std::shared_ptr<Offer> offer_;
};

/// The page scripts of the framework: the bridge (`window.__lt`) and the drag regions.
std::string bridge_script();
std::string drag_script();

/// True on the thread that runs the event loop.
bool is_main_thread();

}  // namespace lt::desktop
