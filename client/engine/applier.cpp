#include "client/engine/applier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "client/engine/log_targets.h"
#include "client/logging/logger.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "helper/executor.h"
#include "helper/installs_record.h"
#include "helper/plan_format.h"
#include "helper/validate.h"

namespace lt::engine {

namespace fs = std::filesystem;

namespace {

Result<fs::path> own_executable() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail("helper", ec.message());
    return self;
}

bool is_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates the plan file (never an existing one), readable by this user alone.
Result<void> write_plan_file(const fs::path& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return fail(errno_error(errno));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno_error(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd.close();
}

enum class Side { elevated, direct, none };

// Where an operation of a plan runs: through the helper, in this process, or nowhere.
Side side_of(const Op& op, bool per_user) {
    return std::visit(
        [&](const auto& kind) {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, helper::op::Migrate>) {
                return Side::none;  // nothing to migrate through the executor here
            } else if constexpr (std::is_same_v<T, helper::op::Place> ||
                                 std::is_same_v<T, helper::op::Remove> ||
                                 std::is_same_v<T, helper::op::RemoveEmptyDirs>) {
                bool own = per_user && kind.root == helper::InstallTarget::applications;
                return own ? Side::direct : Side::elevated;
            } else {
                return kind.scope == InstallScope::user ? Side::direct : Side::elevated;
            }
        },
        op);
}

class InProcessApplier final : public Applier {
public:
    InProcessApplier(fs::path root, helper::ApplyContext context)
        : root_(std::move(root)), context_(std::move(context)) {}

    Result<helper::Report> apply(const Plan& plan, std::string_view label, std::stop_token,
                                 ProgressReporter*) const override {
        // The test folder may not exist yet; the executor creates folders only below it.
        std::error_code ec;
        fs::create_directories(root_, ec);
        Result<helper::Report> report =
            helper::execute_plan(plan, context_, helper::OwnerCheck::off);
        log_helper_report("direct", label, plan.ops.size(), report);
        return report;
    }

private:
    fs::path root_;
    helper::ApplyContext context_;
};

// A helper that refuses a field of the plan is older than the launcher that wrote it (a user
// put back an older helper, or updated the launcher alone): what it says of the plan helps
// nobody, what to do does. It refused the plan as it read it, so nothing of the change ran.
std::optional<Error> older_helper(const helper::Report& report) {
    if (report.ok || !report.error || !report.error->starts_with("invalid plan: unknown field `"))
        return std::nullopt;
    return Error{"helper_older",
                 "Loomtide's installer helper is older than the launcher and can't carry out its "
                 "changes. Reinstall Loomtide, so that the helper beside it is of the same "
                 "version, and try again."};
}

class ElevatingApplier final : public Applier {
public:
    ElevatingApplier(fs::path helper_dir, helper::ApplyContext context, bool per_user,
                     ElevatedRunner runner, std::optional<fs::path> installs_folder)
        : helper_dir_(std::move(helper_dir)),
          context_(std::move(context)),
          per_user_(per_user),
          runner_(std::move(runner)),
          installs_folder_(std::move(installs_folder)) {}

    Result<helper::Report> apply(const Plan& plan, std::string_view label, std::stop_token stop,
                                 ProgressReporter* reporter) const override {
        // A plan that is all the helper's (a machine-wide install) goes to it as it is: a
        // large build's operations are not copied.
        const bool all_elevated = std::all_of(plan.ops.begin(), plan.ops.end(), [&](const Op& op) {
            return side_of(op, per_user_) == Side::elevated;
        });
        std::pair<Plan, Plan> split;
        if (!all_elevated)
            split = split_plan_ops(plan.ops, per_user_, plan.install);
        const Plan& elevated = all_elevated ? plan : split.first;
        const Plan& direct = split.second;
        helper::Report total;
        total.ok = true;
        // Kept files alone still go to the helper: it lists them for this account.
        const bool to_helper =
            !elevated.ops.empty() || (elevated.install && !elevated.install->kept.empty());
        // The user's own part must be able to run before the machine-wide part changes
        // anything: otherwise the machine's files would stay behind with no record of them.
        if (to_helper && !direct.ops.empty()) {
            Result<void> ready = helper::validate_operations(direct);
            if (ready)
                ready = helper::prepare_start_folders(direct, context_, helper::OwnerCheck::off);
            if (!ready) {
                total.ok = false;
                total.error = ready.error().message;
                log_helper_report("direct", label, direct.ops.size(), total);
                return total;
            }
        }
        if (to_helper) {
            Result<helper::Report> report = run_elevated(elevated, std::move(stop), reporter);
            log_helper_report("elevated", label, elevated.ops.size(), report);
            if (!report)
                return report;
            if (std::optional<Error> older = older_helper(*report))
                return fail(std::move(*older));
            merge_report(total, *report);
            if (!total.ok)
                return total;
        }
        if (!direct.ops.empty()) {
            Result<helper::Report> report =
                helper::execute_plan(direct, context_, helper::OwnerCheck::off);
            log_helper_report("direct", label, direct.ops.size(), report);
            merge_report(total, *report);
        }
        return total;
    }

    RunLimits run_limits() const override { return runner_.limits; }

    std::optional<std::string> record_generation() const override {
        if (!installs_folder_)
            return std::nullopt;
        return helper::record_generation(*installs_folder_);
    }

private:
    Result<helper::Report> run_elevated(const Plan& plan, std::stop_token stop,
                                        ProgressReporter* reporter) const {
        fs::path launcher;
        if (runner_.launcher_exe) {
            launcher = *runner_.launcher_exe;
        } else {
            LT_ASSIGN_OR_RETURN(launcher, own_executable());
        }
        fs::path program = launcher.parent_path() / helper_program_name;
        if (!is_file(program))
            return fail("helper_missing",
                        "Loomtide's installer helper is missing (" + program.string() +
                            "). Developers: build the loomtide-helper target next to the "
                            "launcher, or set LOOMTIDE_INSTALL_ROOT to install into a test "
                            "folder without it.");
        // A plan larger than one plan file may hold (a build of very many files, the uninstall
        // of a product that updates have grown) goes in several, all applied in one run: one
        // approval. Each file's text is made, hashed and written in turn, never all at once.
        LT_ASSIGN_OR_RETURN(std::vector<PlanFileSpan> spans, plan_file_layout(plan, run_limits()));

        // Plan files are for this user's and the helper's eyes only.
        LT_TRY(make_private_folders(helper_dir_));
        std::string id = Uuid::v7().to_string();
        std::vector<PlanFile> files;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            std::string name = "plan-" + id + (i == 0 ? "" : "-" + std::to_string(i + 1));
            files.push_back({helper_dir_ / (name + ".json"), {}});
        }
        std::string pipe = std::string(helper::report_pipe_prefix) + id;
        const platform::Elevator& elevator =
            runner_.elevator ? *runner_.elevator : platform::system_elevator();
        // The plan files name the report socket: they are written once the socket is ours.
        HelperWait wait{std::move(stop), runner_.limit, runner_.grace};
        if (reporter)
            wait.waiting = [reporter](bool waiting) { reporter->waiting_for_turn(waiting); };
        auto report =
            run_helper_elevated(program, files, pipe, elevator, wait, [&]() -> Result<void> {
                for (std::size_t i = 0; i < files.size(); ++i) {
                    const std::string text = plan_file_text(plan, spans[i]);
                    files[i].hash = blake3_hex(as_bytes(text));
                    LT_TRY(write_plan_file(files[i].path, text));
                }
                return {};
            });
        std::error_code ec;
        for (const PlanFile& file : files)
            fs::remove(file.path, ec);  // whatever happened; a leftover is only ever ours
        return report;
    }

    fs::path helper_dir_;
    helper::ApplyContext context_;
    bool per_user_;
    ElevatedRunner runner_;
    std::optional<fs::path> installs_folder_;
};

}  // namespace

std::shared_ptr<const Applier> make_applier(const InstallLocations& locations,
                                            const fs::path& helper_dir, ElevatedRunner runner) {
    if (locations.install_root)
        return std::make_shared<InProcessApplier>(*locations.install_root,
                                                  override_shell_context(*locations.install_root));
    std::optional<fs::path> launcher = runner.launcher_exe;
    if (!launcher)
        if (auto self = own_executable())
            launcher = *self;
    std::optional<fs::path> installs_folder;
    if (locations.known_folders)
        installs_folder = helper::installs_folder(locations.known_folders->program_data);
    return std::make_shared<ElevatingApplier>(helper_dir, user_shell_context(locations, launcher),
                                              applications_per_user(locations), std::move(runner),
                                              std::move(installs_folder));
}

void remove_stale_plan_files(const fs::path& helper_dir) {
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(helper_dir, ec)) {
        std::string name = item.path().filename().string();
        if (!name.starts_with("plan-") || !name.ends_with(".json") || !item.is_regular_file(ec) ||
            item.is_symlink(ec))
            continue;
        if (fs::remove(item.path(), ec))
            LT_LOG_INFO(applier_log_target,
                        "removed {}, left by a run that ended with the launcher", name);
    }
}

std::size_t RunLimits::most_ops() const {
    return files > SIZE_MAX / std::max<std::size_t>(ops, 1) ? SIZE_MAX : ops * files;
}

namespace {

// A plan file is its operations' texts, comma-separated, in the text of a plan of none, and
// then its kept files', comma-separated, inside the install's "kept" list: each is written once,
// whatever the number of files.
struct PlanFrame {
    std::string text;         // with no operation and no kept file
    std::size_t ops_at = 0;   // where the operations go
    std::size_t kept_at = 0;  // where the kept files go (the end when the plan names no install)
};

PlanFrame frame_of(const Plan& plan) {
    PlanFrame frame;
    std::optional<helper::PlanInstall> install;
    if (plan.install) {
        install = helper::PlanInstall{plan.install->product,
                                      plan.install->channel,
                                      {},
                                      plan.install->from_channel,
                                      plan.install->lists_all};
    }
    helper::serialize_helper_plan(Plan(1, {}, std::move(install)), frame.text);
    frame.ops_at = frame.text.find('[') + 1;  // the operations come before the install
    frame.kept_at = plan.install ? frame.text.rfind('[') + 1 : frame.text.size();
    return frame;
}

}  // namespace

std::uint64_t RunLimits::most_bytes() const {
    if (files <= 1)
        return bytes;
    const std::uint64_t room = std::min<std::uint64_t>(bytes / 2, plan_file_room);
    return files > UINT64_MAX / (bytes - room) ? UINT64_MAX : files * (bytes - room);
}

bool RunLimits::carries(std::size_t items, std::uint64_t item_bytes) const {
    if (items <= ops && item_bytes <= bytes)
        return true;  // one file
    if (files <= 1)
        return false;
    // Every file but the last (which holds an item at least) is closed full: it holds `ops`
    // items, or more than its bytes less the room of one item and the frame.
    const std::uint64_t room = std::min<std::uint64_t>(bytes / 2, plan_file_room);
    const std::uint64_t by_count = (items - 1) / std::max<std::size_t>(ops, 1);
    const std::uint64_t by_bytes = item_bytes / (bytes - room);
    return by_count + by_bytes + 1 <= files;
}

namespace {

// The plan's operations and kept files laid out in files of at most `most_ops` items and
// `limits.bytes` bytes, each file taking them while they fit.
Result<std::vector<PlanFileSpan>> lay_out(const Plan& plan, const RunLimits& limits,
                                          std::size_t most_ops) {
    const PlanFrame frame = frame_of(plan);
    const std::size_t kept_count = plan.install ? plan.install->kept.size() : 0;
    std::vector<PlanFileSpan> spans(1);
    std::uint64_t size = frame.text.size();
    std::size_t ops_in = 0, kept_in = 0;  // in the file being laid out
    std::string item;
    // Operations first, then kept files: each file takes them while they fit, with a comma
    // before each but the first of its kind.
    auto take = [&](bool is_kept) -> Result<void> {
        if (item.size() + frame.text.size() > limits.bytes)
            return fail("too_large", is_kept ? "a kept file is more than a plan file may list"
                                             : "an operation is larger than a plan file may be");
        const std::size_t& same = is_kept ? kept_in : ops_in;
        std::uint64_t more = item.size() + (same > 0 ? 1 : 0);
        if (ops_in + kept_in >= most_ops || size + more > limits.bytes) {
            PlanFileSpan next;
            next.ops_begin = next.ops_end = spans.back().ops_end;
            next.kept_begin = next.kept_end = spans.back().kept_end;
            spans.push_back(next);
            size = frame.text.size();
            ops_in = kept_in = 0;
            more = item.size();
        }
        size += more;
        ++(is_kept ? kept_in : ops_in);
        ++(is_kept ? spans.back().kept_end : spans.back().ops_end);
        return {};
    };
    for (const Op& op : plan.ops) {
        item.clear();
        helper::serialize_helper_op(op, item);
        LT_TRY(take(false));
    }
    for (std::size_t i = 0; i < kept_count; ++i) {
        item.clear();
        helper::serialize_kept_file(plan.install->kept[i], item);
        LT_TRY(take(true));
    }
    return spans;
}

}  // namespace

Result<std::vector<PlanFileSpan>> plan_file_layout(const Plan& plan, const RunLimits& limits) {
    LT_ASSIGN_OR_RETURN(std::vector<PlanFileSpan> spans,
                        lay_out(plan, limits, std::min(limits.ops, limits.file_ops)));
    if (spans.size() > limits.files && limits.file_ops < limits.ops) {
        LT_ASSIGN_OR_RETURN(spans, lay_out(plan, limits, limits.ops));
    }
    const std::size_t kept_count = plan.install ? plan.install->kept.size() : 0;
    if (spans.size() > limits.files)
        return fail("too_large",
                    fmt::format("the change is larger than the installer helper takes at "
                                "once: {} operations in {} plan files, at most {} operations "
                                "in {}",
                                plan.ops.size() + kept_count, spans.size(), limits.most_ops(),
                                limits.files));
    return spans;
}

std::string plan_file_text(const Plan& plan, const PlanFileSpan& span) {
    const PlanFrame frame = frame_of(plan);
    std::string text(std::string_view(frame.text).substr(0, frame.ops_at));
    for (std::size_t i = span.ops_begin; i < span.ops_end; ++i) {
        if (i > span.ops_begin)
            text += ',';
        helper::serialize_helper_op(plan.ops[i], text);
    }
    text += std::string_view(frame.text).substr(frame.ops_at, frame.kept_at - frame.ops_at);
    for (std::size_t i = span.kept_begin; i < span.kept_end; ++i) {
        if (i > span.kept_begin)
            text += ',';
        helper::serialize_kept_file(plan.install->kept[i], text);
    }
    text += std::string_view(frame.text).substr(frame.kept_at);
    return text;
}

Result<std::vector<std::string>> plan_file_texts(const Plan& plan, const RunLimits& limits) {
    LT_ASSIGN_OR_RETURN(std::vector<PlanFileSpan> spans, plan_file_layout(plan, limits));
    std::vector<std::string> texts;
    texts.reserve(spans.size());
    for (const PlanFileSpan& span : spans) texts.push_back(plan_file_text(plan, span));
    return texts;
}

std::pair<Plan, Plan> split_plan_ops(const std::vector<Op>& ops, bool per_user,
                                     const std::optional<helper::PlanInstall>& install) {
    Plan elevated, direct;
    elevated.install = install;
    for (const Op& op : ops) {
        switch (side_of(op, per_user)) {
            case Side::elevated:
                elevated.ops.push_back(op);
                break;
            case Side::direct:
                direct.ops.push_back(op);
                break;
            case Side::none:
                break;
        }
    }
    return {std::move(elevated), std::move(direct)};
}

HelperLogLine helper_report_line(std::string_view mode, std::string_view label,
                                 std::size_t op_count, const Result<helper::Report>& result) {
    auto failed = [&](std::string_view why) {
        return HelperLogLine{
            true, fmt::format("helper ({}): {}: failed ({} ops): {}", mode, label, op_count, why)};
    };
    if (!result)
        return failed(fmt::format("{}: {}", result.error().code, result.error().message));
    const helper::Report& report = *result;
    if (!report.ok)
        return failed(report.error.value_or("no reason given"));
    std::string notes =
        report.notes.empty() ? std::string() : fmt::format(", {} notes", report.notes.size());
    return HelperLogLine{
        false, fmt::format("helper ({}): {}: ok, {} placed, {} removed ({} ops{})", mode, label,
                           report.placed, report.removed, op_count, notes)};
}

void log_helper_report(std::string_view mode, std::string_view label, std::size_t op_count,
                       const Result<helper::Report>& result) {
    HelperLogLine line = helper_report_line(mode, label, op_count, result);
    if (line.warn)
        LT_LOG_WARN(applier_log_target, "{}", line.text);
    else
        LT_LOG_INFO(applier_log_target, "{}", line.text);
}

bool apply_never_started(const Error& error) {
    return error.code == "auth_cancelled" || error.code == "cancelled" ||
           error.code == "helper_missing" || error.code == "helper_untrusted" ||
           error.code == "helper_older" || error.code == "io" || error.code == "too_large";
}

Result<std::vector<std::string>> report_to_result(helper::Report report) {
    if (report.ok)
        return std::move(report.notes);
    return fail("install_failed", report.error.value_or("the installer helper failed"));
}

std::string helper_status() {
    auto self = own_executable();
    bool present = self && is_file(self->parent_path() / helper_program_name);
    return std::string("daemon not used on this OS, ") +
           (present ? "one-shot helper present" : "one-shot helper missing");
}

}  // namespace lt::engine
