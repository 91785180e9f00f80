#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "client/http/http.h"
#include "client/updater/feed.h"
#include "client/updater/minisign.h"
#include "core/result.h"

namespace lt::updater {

/// The largest launcher installer we download; it is held in memory until the restart.
inline constexpr std::uint64_t max_installer_bytes = 128ull << 20;
/// The largest feed answer we read.
inline constexpr std::uint64_t max_feed_bytes = 1ull << 20;
/// A feed request or a download fails when no byte moves for this long.
inline constexpr std::chrono::milliseconds transfer_stall_timeout = std::chrono::seconds(60);
/// ... or when less than this moves a second over such a span: a trickle holds a pass for good.
inline constexpr std::uint64_t transfer_min_bytes_per_second = 1024;
/// The longest a feed request and an installer download may take in all.
inline constexpr std::chrono::milliseconds feed_time_limit = std::chrono::minutes(2);
inline constexpr std::chrono::milliseconds installer_time_limit = std::chrono::hours(1);

struct UpdaterSettings {
    /// An https address; "{{target}}", "{{arch}}" and "{{current_version}}" are filled in.
    std::string endpoint;
    /// Base64 of the minisign public-key file that signs launcher installers.
    std::string pubkey;
    std::string current_version;
    std::string target = "windows";
    std::string arch = "x86_64";
    std::string user_agent;
    std::chrono::milliseconds stall_timeout = transfer_stall_timeout;
    std::uint64_t min_bytes_per_second = transfer_min_bytes_per_second;
    std::chrono::milliseconds feed_time = feed_time_limit;
    std::chrono::milliseconds installer_time = installer_time_limit;
    std::uint64_t feed_limit = max_feed_bytes;
    std::uint64_t installer_limit = max_installer_bytes;
    /// Lets plain http reach 127.0.0.1 so tests can serve the feed; nothing else sets it.
    bool allow_loopback_http = false;
};

/// Checks the feed, downloads and verifies an installer, and starts it. Every failure has a
/// text for the status line and the log. Thread-safe (const); copies share the HTTP pool.
class SelfUpdater {
public:
    /// Fails when the key does not read or the HTTP client cannot be made.
    [[nodiscard]] static Result<SelfUpdater> create(UpdaterSettings settings);

    /// Asks the feed; none when it answers 204 or offers nothing newer.
    [[nodiscard]] Result<std::optional<UpdateRecord>> check(std::stop_token stop = {}) const;

    /// Downloads the installer whole and checks its signature (and the version and the file it
    /// was signed for) against the configured key.
    [[nodiscard]] Result<std::string> download(const UpdateRecord& update,
                                               std::stop_token stop = {}) const;

    /// Checks the installer again, writes it into a new folder only this user can enter in the
    /// first of `folders` that lets programs run (one mounted noexec, as /tmp often is, never
    /// does), and starts it detached with the launcher's process id and folder as its
    /// arguments. On success the caller ends the launcher; on failure nothing of it is left on
    /// disk, and the error says why each folder wouldn't do.
    [[nodiscard]] Result<void> install(const UpdateRecord& update, const std::string& installer,
                                       const std::filesystem::path& launcher_dir,
                                       const std::vector<std::filesystem::path>& folders) const;

    const UpdaterSettings& settings() const { return settings_; }
    /// The endpoint with its placeholders filled.
    std::string feed_url() const;

private:
    SelfUpdater(UpdaterSettings settings, MinisignKey key, http::HttpClient http)
        : settings_(std::move(settings)), key_(key), http_(std::move(http)) {}

    Result<void> verify(const UpdateRecord& update, const std::string& installer) const;
    Result<http::HttpResponse> get(std::string url, std::string accept, std::uint64_t limit,
                                   std::chrono::milliseconds time_limit,
                                   std::stop_token stop) const;

    UpdaterSettings settings_;
    MinisignKey key_;
    http::HttpClient http_;
};

/// "The update was signed for version {} but ..." when the signed version is not the announced
/// one; the mend for an unsigned feed that could announce an old signed installer as new.
[[nodiscard]] Result<void> check_signed_version(std::string_view trusted_comment,
                                                std::string_view announced);

/// The name under which the installer of a version for one target and architecture is signed:
/// "Loomtide-{version}-{target}-{arch}-setup".
std::string installer_file_name(std::string_view version, std::string_view target,
                                std::string_view arch);

/// The signature must name the installer this launcher expects (`installer_file_name` of the
/// announced version and its own target and architecture). The feed is unsigned, so nothing it
/// says, its download address least of all, may decide which file's signature is good: another
/// platform's installer of the same version is signed by the same key.
[[nodiscard]] Result<void> check_signed_file(std::string_view trusted_comment,
                                             std::string_view expected);

}  // namespace lt::updater
