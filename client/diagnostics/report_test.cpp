/*
 * Pins the exact text of format_diagnostics_report for a fresh installation and for one with three
 * differently shaped products and log lines holding secrets. It also checks install_date at and
 * just beyond both ends of its range. The expected strings spell out every padded column, so a
 * change to a label width or wording fails here.
 */
#include "client/diagnostics/report.h"

#include <gtest/gtest.h>

namespace lt::diagnostics {
namespace {

using model::InstallTarget;

// Builds a product row with only slug, name, kind and ownership set; every other field keeps its
// default.
ProductFacts row(std::string slug, std::string name, model::Kind kind, std::optional<bool> owned) {
    ProductFacts r;
    r.slug = std::move(slug);
    r.name = std::move(name);
    r.kind = kind;
    r.owned = owned;
    return r;
}

// Shared baseline: build description, self-update and helper texts and a log path, with no
// session, products or folders.
Diagnostics facts() {
    Diagnostics d;
    // Printed verbatim in the report's title line.
    d.generated_at = "2026-12-13 09:15:02.007Z";
    d.description = {"0.2.6",
                     "release",
                     "Debian GNU/Linux 12 (bookworm)",
                     "x86_64, native",
                     "https://releases.example.com",
                     "https://account.example.com"};
    d.self_update = "up to date (checked 2026-12-13 09:00:00.000Z)";
    d.helper = "daemon not used on this OS, one-shot helper present";
    d.log_file = "/home/ada/.local/state/loomtide/logs/loomtide.log";
    return d;
}

// With nothing optional set, "Log file" reads none, the folder heading names no root, the
// unavailable folder gets its prefix, and the product and log counts read 0.
TEST(DiagnosticsReport, FreshInstallation) {
    Diagnostics d = facts();
    d.log_file.reset();
    d.install_folders = {{"Applications", "/home/ada/.local/share/Fernhollow Sound Guild", true},
                         {"Components", "Audio Units only exist on macOS", false}};
    EXPECT_EQ(format_diagnostics_report(d),
              "Loomtide diagnostics (2026-12-13 09:15:02.007Z)\n"
              "\n"
              "Version:        0.2.6 (release build)\n"
              "OS:             Debian GNU/Linux 12 (bookworm)\n"
              "CPU:            x86_64, native\n"
              "API server:     https://releases.example.com\n"
              "Account site:   https://account.example.com\n"
              "Signed in:      no\n"
              "Self-update:    up to date (checked 2026-12-13 09:00:00.000Z)\n"
              "Helper:         daemon not used on this OS, one-shot helper present\n"
              "Log file:       none\n"
              "\n"
              "Install folders:\n"
              "  Applications /home/ada/.local/share/Fernhollow Sound Guild\n"
              "  Components   unavailable: Audio Units only exist on macOS\n"
              "\n"
              "Auto-update:    off\n"
              "Products (0):\n"
              "\n"
              "Recent log (last 0 lines):\n");
}

TEST(DiagnosticsReport, EveryKindOfProductAndARedactedLog) {
    Diagnostics d = facts();
    d.signed_in = "ada@example.com";
    d.install_root = "/srv/sandbox";
    d.auto_update = true;
    d.install_folders = {{"Applications", "/srv/sandbox/Applications", true},
                         {"VST3", "/srv/sandbox/VST3", true}};

    // The install time is a whole number of days (1765584000 / 86400 = 20435), so no time-of-day
    // remainder affects the date.
    auto installed = row("tidewell", "Tidewell", model::Kind::app, true);
    installed.installed = ProductFacts::Installed{
        "2.1.0",
        model::Channel::beta,
        1'765'584'000,
        {InstallTarget::applications, InstallTarget::support},
        {"/srv/sandbox/Applications/Tidewell", "/srv/sandbox/Support/Tidewell"}};
    installed.on_disk = "2.0.0 [Applications]";  // never shown for an installed product
    installed.channel = model::Channel::beta;
    installed.available = {"stable 2.0.0", "beta 2.1.0"};
    // A set but empty choice: the expected "chosen:" line ends right after the padding.
    installed.chosen = std::vector<InstallTarget>{};
    installed.job = "downloading";

    // Not installed but found on disk, so the on-disk text gets its suffix, and each unrunnable
    // build joins the can't-run line.
    auto found = row("brinefold", "Brinefold", model::Kind::plugin, false);
    found.on_disk = "version unknown [VST3, CLAP]";
    found.available = {"stable 1.4.2"};
    found.cannot_run = {"beta 1.5.0 (Requires an x64 processor)", "internal 1.6.0 (Needs more)"};
    found.chosen = std::vector<InstallTarget>{InstallTarget::vst3, InstallTarget::clap};
    found.job = "failed: disk_full: not enough space";

    // Unset ownership reads as unknown, and an install time one second past the last allowed gives
    // "?". Empty formats, locations and available list read none, the unset choice reads product
    // defaults, and with no cannot_run that line is absent.
    auto gone = row("kelpline", "Kelpline", model::Kind::plugin, std::nullopt);
    gone.installed =
        ProductFacts::Installed{"0.9.0", model::Channel::stable, 253'402'300'800, {}, {}};
    gone.job = "paused";

    d.products = {installed, found, gone};
    // A query string and a bearer token: the expected output shows both replaced by <redacted>,
    // since redaction runs over the whole formatted text.
    d.recent_log = {
        "2026-12-13 09:14:59.001Z  INFO api: GET https://releases.example.com/v1/products"
        "?platform=windows&arch=x86_64 answered 200",
        "2026-12-13 09:15:00.002Z  WARN ui: retried with Authorization: Bearer abc.def.ghi",
    };

    // Product blocks follow the order of d.products, and the root override shows in the install
    // folders heading.
    EXPECT_EQ(format_diagnostics_report(d),
              "Loomtide diagnostics (2026-12-13 09:15:02.007Z)\n"
              "\n"
              "Version:        0.2.6 (release build)\n"
              "OS:             Debian GNU/Linux 12 (bookworm)\n"
              "CPU:            x86_64, native\n"
              "API server:     https://releases.example.com\n"
              "Account site:   https://account.example.com\n"
              "Signed in:      ada@example.com\n"
              "Self-update:    up to date (checked 2026-12-13 09:00:00.000Z)\n"
              "Helper:         daemon not used on this OS, one-shot helper present\n"
              "Log file:       /home/ada/.local/state/loomtide/logs/loomtide.log\n"
              "\n"
              "Install folders (LOOMTIDE_INSTALL_ROOT=/srv/sandbox):\n"
              "  Applications /srv/sandbox/Applications\n"
              "  VST3         /srv/sandbox/VST3\n"
              "\n"
              "Auto-update:    on\n"
              "Products (3):\n"
              "- tidewell (Tidewell, app, owned)\n"
              "    installed:   2.1.0 from beta (installed 2025-12-13)\n"
              "    formats:     Applications, Support\n"
              "    locations:   /srv/sandbox/Applications/Tidewell, /srv/sandbox/Support/Tidewell\n"
              "    channel:     beta\n"
              "    chosen:      \n"
              "    available:   stable 2.0.0, beta 2.1.0\n"
              "    job:         downloading\n"
              "- brinefold (Brinefold, plug-in, not owned)\n"
              "    installed:   no\n"
              "    on disk:     version unknown [VST3, CLAP] (not installed by Loomtide)\n"
              "    channel:     stable\n"
              "    chosen:      VST3, CLAP\n"
              "    available:   stable 1.4.2\n"
              "    can't run:   beta 1.5.0 (Requires an x64 processor), internal 1.6.0 (Needs "
              "more)\n"
              "    job:         failed: disk_full: not enough space\n"
              "- kelpline (Kelpline, plug-in, ownership unknown (offline))\n"
              "    installed:   0.9.0 from stable (installed ?)\n"
              "    formats:     none\n"
              "    locations:   none\n"
              "    channel:     stable\n"
              "    chosen:      product defaults\n"
              "    available:   none\n"
              "    job:         paused\n"
              "\n"
              "Recent log (last 2 lines):\n"
              "  2026-12-13 09:14:59.001Z  INFO api: GET "
              "https://releases.example.com/v1/products?<redacted> answered 200\n"
              "  2026-12-13 09:15:00.002Z  WARN ui: retried with Authorization: Bearer "
              "<redacted>\n");
}

TEST(DiagnosticsReport, InstallDateRange) {
    // Each bound is paired with the second beyond it, along with the epoch, the second before it,
    // a leap day and the smallest int64, which must also give "?".
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "1970-01-01"},           {-1, "1969-12-31"},
        {951'782'400, "2000-02-29"}, {253'402'300'799, "9999-12-31"},
        {253'402'300'800, "?"},      {-377'705'116'800, "-9999-01-01"},
        {-377'705'116'801, "?"},     {std::numeric_limits<std::int64_t>::min(), "?"},
    };
    // Streaming the seconds shows which case failed.
    for (const auto& [seconds, text] : cases) EXPECT_EQ(install_date(seconds), text) << seconds;
}

}  // namespace
}  // namespace lt::diagnostics
