#pragma once

#include <string>
#include <vector>

namespace lt::desktop {

/// Variables put in this process's environment for its own start (what GTK and WebKit read once
/// while they start) and taken back once read, so that the programs it starts later never
/// inherit them. A variable the environment already has is left as it is: a user's own setting
/// stands, for this process and for what it starts.
///
/// The environment is not thread-safe: set and take back before the application's own threads
/// run.
class StartEnvironment {
public:
    /// Sets `name` to `value` unless the environment has `name`, even empty.
    void set(const char* name, const char* value);
    /// Unsets what `set` added; nothing after the first call.
    void take_back();

private:
    std::vector<std::string> added_;
};

}  // namespace lt::desktop
