/*
 * Checks for, downloads, verifies and starts launcher updates. create parses the configured public
 * key and builds the HTTP client. check fetches the feed from the templated endpoint and hands it
 * to read_feed, and download fetches the installer and verifies it. install verifies again, then
 * tries each given folder in turn, writing the installer into a fresh private folder, starting it
 * detached and collecting each folder's refusal. Verification needs a good minisign signature
 * whose trusted comment names the announced version and this platform's installer file, and every
 * request goes through get, which allows only https outside tests.
 */
#include "client/updater/self_updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "core/fs.h"
#include "core/hash.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "platform/spawn.h"

namespace lt::updater {

namespace {

// Searching resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (auto pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
}

// Plain http is allowed only to the loopback address, and only when a test asked.
Result<void> check_address(std::string_view url, bool allow_loopback_http) {
    // The scheme is compared without regard to case.
    if (starts_with_ascii_nocase(url, "https://"))
        return {};
    if (allow_loopback_http && starts_with_ascii_nocase(url, "http://")) {
        std::string_view rest = url.substr(7);
        std::string_view host = rest.substr(0, rest.find_first_of(":/?#"));
        if (host == "127.0.0.1")
            return {};
    }
    return fail("update", "launcher updates are fetched over https only");
}

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

constexpr std::string_view installer_folder_prefix = "loomtide-update-";

// Takes away the installer folders of this user's earlier hand-offs: one cut short by a crash
// or a power cut is never started, and a started one's installer has long finished by the time
// another update is handed off. Each may hold up to 128 MiB. Only folders of this user with
// mkdtemp's name, never through a link.
void remove_earlier_installers(const std::filesystem::path& base) {
    std::error_code ec;
    // When base cannot be read, the error leaves an end iterator and nothing is removed.
    for (const auto& item : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = item.path().filename().string();
        // mkdtemp replaces the six X's, so a match is the prefix plus exactly six characters.
        if (!name.starts_with(installer_folder_prefix) ||
            name.size() != installer_folder_prefix.size() + 6)
            continue;
        struct stat st {};
        // lstat does not follow links, so a link with a matching name is skipped, and folders
        // owned by another user are left alone.
        if (::lstat(item.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        std::error_code ignored;
        std::filesystem::remove_all(item.path(), ignored);
    }
}

// Flushes the names in `folder` to the disk.
Result<void> sync_folder_at(const std::filesystem::path& folder) {
    // O_DIRECTORY refuses anything but a folder, and a failed open passes its errno on to the
    // message.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::error_code ec =
        fd ? sync_folder(fd.get()) : std::error_code(errno, std::generic_category());
    if (ec)
        return fail("io", fmt::format("couldn't write the installer in {}: {}", folder.string(),
                                      ec.message()));
    return {};
}

// Writes the installer into a new folder below `base` that only this user can enter (mkdtemp
// makes it 0700), so nobody can swap the file between the write and the start. Nothing stays
// behind when the write fails.
Result<std::filesystem::path> write_installer(const std::string& installer,
                                              const std::filesystem::path& base) {
    remove_earlier_installers(base);
    std::string pattern = (base / (std::string(installer_folder_prefix) + "XXXXXX")).string();
    // mkdtemp rewrites pattern in place, so on success it holds the new folder's path.
    if (::mkdtemp(pattern.data()) == nullptr)
        return fail("io", fmt::format("couldn't create a folder for the installer in {}: {}",
                                      base.string(), errno_text(errno)));
    const std::filesystem::path folder(pattern);
    const std::filesystem::path path = folder / "loomtide-installer";
    // All write steps run in one lambda, so any failure reaches the single cleanup below.
    auto written = [&]() -> Result<void> {
        // The new folder's name reaches the disk with the installer's: a power cut leaves both
        // or neither, never an installer whose folder is gone.
        if (auto synced = sync_folder_at(base); !synced)
            return synced;
        // O_EXCL fails if the name already exists, and mode 0700 lets only the owner read, write
        // and run the file.
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
        if (!fd)
            return fail("io", fmt::format("couldn't write the installer in {}: {}", base.string(),
                                          errno_text(errno)));
        std::size_t done = 0;
        while (done < installer.size()) {
            ssize_t n = ::write(fd.get(), installer.data() + done, installer.size() - done);
            // An interrupted write is retried, and a short one continues from done.
            if (n < 0 && errno == EINTR)
                continue;
            // A write of zero bytes counts as EIO, so the loop cannot spin without progress.
            if (n <= 0) {
                int error = n < 0 ? errno : EIO;
                return fail("io", fmt::format("couldn't write the installer in {}: {}",
                                              base.string(), errno_text(error)));
            }
            done += static_cast<std::size_t>(n);
        }
        // The bytes are flushed before close, and the folder entry is flushed last, so the name
        // never reaches the disk ahead of the contents.
        if (::fsync(fd.get()) != 0)
            return fail("io", fmt::format("couldn't write the installer in {}: {}", base.string(),
                                          errno_text(errno)));
        // close can report a failed earlier write, so its result is checked too.
        if (auto closed = fd.close(); !closed)
            return fail("io", fmt::format("couldn't write the installer in {}: {}", base.string(),
                                          closed.error().message));
        return sync_folder_at(folder);
    }();
    // Removes the folder and whatever was written in it, keeping the first error as the answer.
    if (!written) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return fail(std::move(written).error());
    }
    return path;
}

// Starts the installer in a session of its own, so it outlives the launcher it replaces.
Result<void> start_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program_text = program.string();
    argv.push_back(program_text.data());
    // argv needs non-const char*, and the copies keep the argument strings alive until posix_spawn
    // returns.
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // An empty mask and default handling for every signal keep the launcher's blocked or ignored
    // signals from carrying over to the installer.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // SETSID puts the installer in a new session, apart from the launcher's terminal and process
    // group.
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Standard input comes from /dev/null, while output and error are inherited.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns its error code instead of setting errno.
    int error = ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // A permission error marks a folder where programs may not run, and install moves on to its
    // next folder only for this code.
    if (error == EACCES || error == EPERM)
        return fail("not_runnable", errno_text(error));
    if (error != 0)
        return fail("io", fmt::format("couldn't start the installer: {}", errno_text(error)));
    return {};
}

// What the trusted comment names must be there, and be what was expected.
Result<void> check_bound(std::string_view signed_for, std::string_view expected,
                         std::string_view unnamed, std::string mismatch) {
    // An empty token value means the comment does not name it, which gets its own message before
    // any comparison.
    if (signed_for.empty())
        return fail("signature", std::string(unnamed));
    if (signed_for != expected)
        return fail("signature", std::move(mismatch));
    return {};
}

}  // namespace

Result<void> check_signed_version(std::string_view trusted_comment, std::string_view announced) {
    std::string_view signed_for = signed_version(trusted_comment);
    return check_bound(signed_for, announced,
                       "The update's signature names no version, so it cannot be matched to the "
                       "version the update endpoint announced.",
                       fmt::format("The update was signed for version {} but the update endpoint "
                                   "announced version {}. The endpoint response may have been "
                                   "tampered with to force installing a different release.",
                                   signed_for, announced));
}

std::string installer_file_name(std::string_view version, std::string_view target,
                                std::string_view arch) {
    // For 0.3.0, windows and x86_64 this gives the name, ending in -0.3.0-windows-x86_64-setup,
    // that the signature's file token must carry.
    return fmt::format("Loomtide-{}-{}-{}-setup", version, target, arch);
}

Result<void> check_signed_file(std::string_view trusted_comment, std::string_view expected) {
    std::string_view signed_for = signed_file(trusted_comment);
    return check_bound(signed_for, expected,
                       "The update's signature names no file, so it cannot be matched to the "
                       "installer this launcher needs.",
                       fmt::format("The update was signed for the file {} but this launcher "
                                   "installs {}. The endpoint response may have been tampered "
                                   "with to install another platform's release.",
                                   signed_for, expected));
}

Result<SelfUpdater> SelfUpdater::create(UpdaterSettings settings) {
    // A configured key that does not parse fails creation with the parser's "signature" error, so
    // every SelfUpdater holds a usable key.
    LT_ASSIGN_OR_RETURN(MinisignKey key, parse_minisign_key(settings.pubkey));
    http::HttpClientOptions options;
    options.user_agent = settings.user_agent;
    auto http = http::HttpClient::create(std::move(options));
    if (!http)
        return fail("update", http.error().message);
    return SelfUpdater(std::move(settings), key, std::move(*http));
}

std::string SelfUpdater::feed_url() const {
    // Each doubled-brace placeholder in the configured endpoint is replaced wherever it appears.
    std::string url = settings_.endpoint;
    replace_all(url, "{{target}}", settings_.target);
    replace_all(url, "{{arch}}", settings_.arch);
    replace_all(url, "{{current_version}}", settings_.current_version);
    return url;
}

Result<http::HttpResponse> SelfUpdater::get(std::string url, std::string accept,
                                            std::uint64_t limit,
                                            std::chrono::milliseconds time_limit,
                                            std::stop_token stop) const {
    // Applies to every address fetched, the feed's installer url included, before any request is
    // made.
    LT_TRY(check_address(url, settings_.allow_loopback_http));
    http::HttpRequest request = http::HttpRequest::get(std::move(url));
    request.headers.push_back({"Accept", std::move(accept)});
    request.stall_timeout = settings_.stall_timeout;
    request.min_bytes_per_second = settings_.min_bytes_per_second;
    request.max_duration = time_limit;
    request.max_body = limit;
    request.stop = std::move(stop);
    // Redirects must stay on https too; the test exception covers the loopback address only.
    request.https_only = !settings_.allow_loopback_http;
    auto response = http_.send(request);
    if (!response)
        return fail("update", std::move(response.error().message));
    return std::move(*response);
}

Result<std::optional<UpdateRecord>> SelfUpdater::check(std::stop_token stop) const {
    LT_ASSIGN_OR_RETURN(
        http::HttpResponse response,
        get(feed_url(), "application/json", settings_.feed_limit, settings_.feed_time, stop));
    // 204 is the server's "nothing newer" answer and is not an error.
    if (response.status == 204)
        return std::optional<UpdateRecord>{};
    // Any other answer outside 2xx fails without its body being read.
    if (response.status < 200 || response.status > 299)
        return fail("update", "Could not fetch a valid release JSON from the remote");
    // The platform key joins target and arch with a hyphen, as in windows-x86_64.
    return read_feed(response.body, settings_.target + "-" + settings_.arch,
                     settings_.current_version);
}

// Checks in order the signature over the bytes, then the signed version, then the signed file
// name, returning each step's error at once.
Result<void> SelfUpdater::verify(const UpdateRecord& update, const std::string& installer) const {
    LT_ASSIGN_OR_RETURN(MinisignSignature signature, parse_minisign_signature(update.signature));
    LT_ASSIGN_OR_RETURN(std::string comment, verify_minisign(key_, signature, as_bytes(installer)));
    LT_TRY(check_signed_version(comment, update.version));
    return check_signed_file(comment,
                             installer_file_name(update.version, settings_.target, settings_.arch));
}

Result<std::string> SelfUpdater::download(const UpdateRecord& update, std::stop_token stop) const {
    LT_ASSIGN_OR_RETURN(http::HttpResponse response,
                        get(update.url, "application/octet-stream", settings_.installer_limit,
                            settings_.installer_time, std::move(stop)));
    if (response.status < 200 || response.status > 299)
        return fail("update", fmt::format("`Download request failed with status: {}`",
                                          http::status_text(response.status)));
    // An installer that fails verification is never returned to the caller.
    LT_TRY(verify(update, response.body));
    return std::move(response.body);
}

Result<void> SelfUpdater::install(const UpdateRecord& update, const std::string& installer,
                                  const std::filesystem::path& launcher_dir,
                                  const std::vector<std::filesystem::path>& folders) const {
    // Verified again here, since install takes the installer bytes from its caller.
    LT_TRY(verify(update, installer));
    std::vector<std::string> refused;
    // Folders are tried in order, and the first one where the installer starts ends the search.
    for (const std::filesystem::path& base : folders) {
        // A folder of the launcher's own is made on first use, flushed into its parent like
        // the folder below it that holds the installer; the temporary folder is there.
        if (auto made = make_folders_durably(base, 0700); !made) {
            refused.push_back(base.string() + ": " + made.error().message);
            continue;
        }
        // A reason given for this folder skips it and is kept for the final message.
        if (auto why = platform::programs_refused_in(base)) {
            refused.push_back(std::move(*why));
            continue;
        }
        // A full disk (or a used-up quota) there: the next folder may have room.
        auto written = write_installer(installer, base);
        if (!written) {
            refused.push_back(written.error().message);
            continue;
        }
        const std::filesystem::path program = std::move(*written);
        // The installer gets the launcher's process id and its folder as its two arguments.
        auto started = start_detached(program, {std::to_string(::getpid()), launcher_dir.string()});
        if (started)
            return {};
        // Up to 128 MiB that would stay behind at every failed attempt.
        std::error_code ignored;
        std::filesystem::remove_all(program.parent_path(), ignored);
        // Only not_runnable moves on to the next folder; any other spawn error is returned at
        // once.
        if (started.error().code != "not_runnable")
            return started;
        refused.push_back(base.string() + " doesn't let programs run (" + started.error().message +
                          ")");
    }
    // refused is empty only when no folders were given.
    if (refused.empty())
        return fail("io", "couldn't start the installer: there's no folder to write it to");
    return fail("io", fmt::format("couldn't start the installer: {}", fmt::join(refused, "; ")));
}

}  // namespace lt::updater
