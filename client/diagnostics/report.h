#pragma once

// The diagnostics report: one plain-text page about this installation that the user pastes
// into a support request.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/model/enums.h"

namespace lt::diagnostics {

/// Names this build for the start-up line and the diagnostics report.
struct BuildDescription {
    std::string version;
    std::string build;
    std::string os;
    std::string arch;
    std::string api_url;
    std::string account_url;

    /// "Loomtide {version} ({build}) on {os} ({arch})".
    std::string text() const;
};

/// `os_name` is the system's long version name, when known ("Windows" stands in otherwise).
BuildDescription build_description(std::string_view version,
                                   const std::optional<std::string>& os_name,
                                   std::string_view api_url, std::string_view account_url);

/// One product as the report shows it: every catalogue product, then every installed one the
/// catalogue lacks.
struct ProductFacts {
    struct Installed {
        std::string version;
        model::Channel channel = model::Channel::stable;
        std::int64_t installed_at = 0;
        std::vector<model::InstallTarget> formats;
        std::vector<std::filesystem::path> locations;
    };

    std::string slug;
    std::string name;
    model::Kind kind = model::Kind::app;
    std::optional<bool> owned;  // none: not in the current catalogue
    std::vector<std::string> available;
    std::vector<std::string> cannot_run;
    std::optional<std::vector<model::InstallTarget>> chosen;
    model::Channel channel = model::Channel::stable;
    std::optional<Installed> installed;
    std::optional<std::string> on_disk;
    std::optional<std::string> job;
};

/// Where one install target goes here, or why it cannot.
struct InstallFolderFacts {
    std::string target;
    std::string folder_or_reason;
    bool available = true;
};

/// Everything the report shows, gathered once and formatted once.
struct Diagnostics {
    std::string generated_at;
    BuildDescription description;
    /// The stored session's e-mail, "unknown (...)" when the store failed, none when signed out.
    std::optional<std::string> signed_in;
    std::string self_update;
    std::string helper;
    std::optional<std::filesystem::path> log_file;
    std::optional<std::filesystem::path> install_root;
    std::vector<InstallFolderFacts> install_folders;
    bool auto_update = false;
    std::vector<ProductFacts> products;
    std::vector<std::string> recent_log;
};

/// "YYYY-MM-DD" in UTC for the years -9999 to 9999, else "?".
std::string install_date(std::int64_t seconds);

/// The report text, every line ended by a line feed, redacted as a whole.
std::string format_diagnostics_report(const Diagnostics& facts);

}  // namespace lt::diagnostics
