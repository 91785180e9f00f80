#pragma once

#include <functional>
#include <string>

#include "client/api/api_client.h"
#include "client/diagnostics/report.h"
#include "core/app_host.h"
#include "platform/credentials.h"

namespace lt::diagnostics {

/// What the report reads. Each part is read once, under its own lock only for the copy, so the
/// report can be built while jobs run; the parts need not agree with each other.
struct DiagnosticsSources {
    const api::ApiClient& client;
    platform::CredentialStore& credentials;
    /// The self-update's status line.
    std::function<std::string()> self_update;
    /// The build and the servers, without the time-dependent parts.
    BuildDescription description;
    /// Fills the library's part: install root and folders, auto-update, products.
    std::function<void(Diagnostics&)> library_facts;
};

/// Collects the facts now. Blocks on files and the credential store; never fails.
Diagnostics gather_diagnostics(const DiagnosticsSources& sources);

/// Builds the report, puts it on the clipboard and answers it. Fails with `io` when building
/// failed and with `clipboard` when the clipboard refused the text.
[[nodiscard]] Result<std::string> copy_diagnostics(AppHost& host,
                                                   const DiagnosticsSources& sources);

}  // namespace lt::diagnostics
