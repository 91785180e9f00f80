#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/types.h"

namespace lt::config {

/// One permission of a plug-in's manifest: the commands it allows and denies, and an optional
/// scope of allowed and denied values (JSON texts).
struct Permission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::vector<std::string> scope_allow;
    std::vector<std::string> scope_deny;
};

/// A plug-in's published permissions and its `default` set. A default-set entry is either a
/// permission of the same manifest ("allow-listen") or another manifest's set ("core:app:default").
struct PermissionManifest {
    std::string name;
    std::vector<std::string> commands;
    std::map<std::string, Permission> permissions;
    std::vector<std::string> default_set;
};

/// Who may call a command: the caller's content (local or a remote address pattern) and the
/// labels of the windows and web views it may run in (glob patterns).
struct Grant {
    bool local = true;
    std::string remote_pattern;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
};

/// The granted set the bridge consults: full command name -> grants.
struct PermissionSet {
    std::map<std::string, std::vector<Grant>> allowed;
    std::map<std::string, std::vector<Grant>> denied;
    /// On only when a manifest for the launcher's own commands takes part; then own commands
    /// need a grant too.
    bool app_permissions = false;
};

/// The 14 manifests of the framework's plug-ins, in name order.
std::vector<PermissionManifest> plugin_manifests();

/// The granted set of the launcher: for the window "main" with local content, the `core`
/// default set and `core:window:allow-start-dragging`.
PermissionSet build_permission_set(const std::vector<PermissionManifest>& manifests);

// The bridge's own types: the permission check judges what the bridge hands it.
using desktop::Caller;
using desktop::Verdict;

/// Judges one call before any handler runs: own commands from local content pass; everything
/// else needs a matching grant, or is refused with "Command {} not allowed by ACL".
Verdict judge_command(const PermissionSet& set, std::string_view name, const Caller& caller);

/// Glob match of a label pattern ('*' any run, '?' one character).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace lt::config
