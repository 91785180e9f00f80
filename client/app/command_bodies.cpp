/*
 * Fills the per-command slots of a Bodies table with lambdas that call the account, catalogue,
 * diagnostics and product actions and turn their results into JSON text. Each slot is found by the
 * Command's numeric value. The lambdas capture their contexts by reference, so those objects must
 * outlive the table. The product bodies reach the library through a callback at call time, which
 * lets them answer unavailable before one is registered.
 */
#include "client/app/command_bodies.h"

#include <string>

#include "client/model/account.h"
#include "client/model/catalogue.h"
#include "client/model/payloads.h"
#include "core/json/writer.h"

namespace lt::app {
namespace {

// Indexes by the enum's underlying value; the table needs a slot at every Command index used here.
Body& slot(Bodies& bodies, Command command) {
    return bodies[static_cast<std::size_t>(command)];
}

// Passes an error through unchanged; otherwise writes the user out as JSON.
Result<std::string> me_json(Result<model::Me> me) {
    if (!me)
        return fail(std::move(me.error()));
    std::string out;
    model::serialize_me(out, *me);
    return out;
}

}  // namespace

void wire_session_bodies(Bodies& bodies, actions::AccountContext& context) {
    slot(bodies, Command::login) = [&context](const CallArgs& args) {
        return me_json(actions::login(context, args.email, args.password));
    };
    slot(bodies, Command::finish_browser_sign_in) = [&context](const CallArgs& args) {
        return me_json(actions::finish_browser_sign_in(context, args.code));
    };
    // Commands with nothing to return answer the JSON literal null.
    slot(bodies, Command::logout) = [&context](const CallArgs&) -> Result<std::string> {
        LT_TRY(actions::logout(context));
        return std::string("null");
    };
    slot(bodies, Command::current_user) = [&context](const CallArgs&) -> Result<std::string> {
        LT_ASSIGN_OR_RETURN(std::optional<model::Me> me, actions::current_user(context));
        // Signed out is an answer of null, not an error.
        if (!me)
            return std::string("null");
        return me_json(std::move(*me));
    };
}

void wire_catalogue_body(Bodies& bodies, const api::ApiClient& client,
                         platform::CredentialStore& credentials,
                         std::function<library::Library&()> library) {
    slot(bodies, Command::products) = [&client, &credentials, library = std::move(library)](
                                          const CallArgs&) -> Result<std::string> {
        LT_ASSIGN_OR_RETURN(std::vector<model::Product> products,
                            actions::refresh_products(client, credentials, library()));
        std::string out;
        LT_TRY(model::serialize_product_list(out, products));
        return out;
    };
}

void wire_diagnostics_body(Bodies& bodies, AppHost& app,
                           const diagnostics::DiagnosticsSources& sources) {
    slot(bodies, Command::copy_diagnostics) = [&app,
                                               &sources](const CallArgs&) -> Result<std::string> {
        // The report is written as a single JSON string value so the answer stays valid JSON.
        LT_ASSIGN_OR_RETURN(std::string report, diagnostics::copy_diagnostics(app, sources));
        std::string out;
        json::Writer writer(out, json::Style::compact);
        writer.string(report);
        return out;
    };
}

void wire_product_bodies(Bodies& bodies, AppHost& app, const api::ApiClient& client,
                         platform::CredentialStore& credentials,
                         std::function<library::Library*()> library,
                         std::function<void()> refresh_detected) {
    // library is copied into each lambda rather than referenced, because the std::function
    // parameter ends when this function returns.
    slot(bodies, Command::launch_product) = [&app, &client, &credentials,
                                             library](const CallArgs& args) -> Result<std::string> {
        library::Library* open = library();
        // Checked on every call, since the library may be registered after the bodies are wired.
        if (open == nullptr)
            return fail(unavailable_error());
        actions::LaunchContext context{app, *open, client, credentials};
        LT_ASSIGN_OR_RETURN(model::LaunchOutcome outcome,
                            actions::launch_product(context, args.slug, args.skip_update));
        std::string out;
        model::serialize_launch_outcome(out, outcome);
        return out;
    };
    slot(bodies, Command::uninstall_product) =
        [&app, library, refresh_detected](const CallArgs& args) -> Result<std::string> {
        library::Library* open = library();
        // Same check as for launch: no library yet means unavailable.
        if (open == nullptr)
            return fail(unavailable_error());
        actions::UninstallContext context{app, *open, {}, refresh_detected};
        LT_TRY(actions::uninstall_product(context, args.slug));
        return std::string("null");
    };
}

}  // namespace lt::app
