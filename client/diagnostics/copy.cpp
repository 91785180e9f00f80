#include "client/diagnostics/copy.h"

#include <algorithm>
#include <exception>
#include <variant>

#include "client/api/error.h"
#include "client/api/session.h"
#include "client/diagnostics/log_tail.h"
#include "client/engine/applier.h"
#include "client/engine/targets.h"
#include "client/library/snapshot.h"
#include "client/logging/logger.h"
#include "core/log.h"

namespace lt::diagnostics {
namespace {

constexpr std::string_view log_target = "client_lib::diagnostics";

std::optional<std::string> signed_in(platform::CredentialStore& credentials) {
    auto stored = api::load_credentials(credentials);
    if (!stored)
        return "unknown (" + api::to_text(stored.error()) + ")";
    if (!*stored)
        return std::nullopt;
    return (*stored)->user.email;
}

}  // namespace

std::vector<InstallFolderFacts> install_folder_facts(const engine::InstallLocations& locations) {
    std::vector<InstallFolderFacts> folders;
    for (model::InstallTarget target : engine::all_targets) {
        auto entry = engine::target_root_entry(locations, target);
        if (!entry)
            continue;
        InstallFolderFacts folder;
        folder.target = std::string(engine::target_name(target));
        if (const auto* root = std::get_if<std::filesystem::path>(&entry->second)) {
            folder.folder_or_reason = root->string();
        } else {
            folder.folder_or_reason = std::get<std::string>(entry->second);
            folder.available = false;
        }
        folders.push_back(std::move(folder));
    }
    return folders;
}

void add_library_facts(Diagnostics& facts, const library::Library& library) {
    library::LibraryReport report = library::diagnostics_snapshot(library);
    facts.install_root = report.install_root;
    facts.install_folders = install_folder_facts(library.locations);
    facts.auto_update = report.auto_update;
    for (library::ProductRow& row : report.products) {
        ProductFacts product;
        product.slug = std::move(row.slug);
        product.name = std::move(row.name);
        product.kind = row.kind;
        product.owned = row.owned;
        product.available = std::move(row.available);
        product.cannot_run = std::move(row.cant_run);
        product.chosen = std::move(row.chosen);
        product.channel = row.channel;
        if (row.installed)
            product.installed = ProductFacts::Installed{
                std::move(row.installed->version), row.installed->channel,
                static_cast<std::int64_t>(row.installed->installed_at),
                std::move(row.installed->targets), std::move(row.installed->locations)};
        product.on_disk = std::move(row.on_disk);
        product.job = std::move(row.job);
        facts.products.push_back(std::move(product));
    }
}

Diagnostics gather_diagnostics(const DiagnosticsSources& sources) {
    Diagnostics facts;
    facts.signed_in = signed_in(sources.credentials);
    facts.generated_at = logging::log_timestamp_now();
    facts.description = sources.description;
    facts.self_update = sources.self_update ? sources.self_update() : std::string();
    facts.helper = engine::helper_status();
    if (sources.library_facts)
        sources.library_facts(facts);
    facts.log_file = logging::log_file_path();
    facts.recent_log = recent_log_lines(logging::log_file_path());
    return facts;
}

Result<std::string> copy_diagnostics(AppHost& host, const DiagnosticsSources& sources) {
    Result<std::string> report = [&]() -> Result<std::string> {
        try {
            return format_diagnostics_report(gather_diagnostics(sources));
        } catch (const std::exception& e) {
            return fail("io", e.what());
        }
    }();
    if (!report)
        return fail(api::log_command_failure("copy diagnostics", report.error()));
    if (auto copied = host.set_clipboard(*report); !copied)
        return fail(api::log_command_failure(
            "copy diagnostics", api::new_api_error("clipboard", copied.error().message)));
    LT_LOG_INFO(log_target, "diagnostics copied to the clipboard ({} lines)",
                std::count(report->begin(), report->end(), '\n'));
    return report;
}

}  // namespace lt::diagnostics
