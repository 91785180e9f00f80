/*
 * Assembles the launcher's read-only application context from compile-time constants and the
 * embedded front-end files. make_app_config copies the constants into strings. build_app_context
 * adds the parsed package version, the drawn default icon and the permission set resolved from the
 * plug-in manifests. build_app_context_on_thread runs that same builder on its own thread with an
 * 8 MiB stack and blocks until it finishes. load_default_window_icon draws the icon pixel by
 * pixel, with no image file.
 */
#include "client/config/app_config.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "core/check.h"

namespace lt::config {

AppConfig make_app_config() {
    AppConfig c;
    c.product_name = std::string(product_display_name);
    c.version = std::string(app_version);
    c.identifier = std::string(app_identifier);
    c.csp = std::string(content_security_policy);
    c.deep_link_schemes = {"loomtide"};
    // The placeholders are written with doubled braces and never pass through a formatter here, so
    // they stay in the config exactly as "{{target}}", "{{arch}}" and "{{current_version}}"; the
    // test pins that exact string.
    c.updater_endpoints = {std::string(release_server_url) +
                           "/v1/launcher/update/{{target}}/{{arch}}/{{current_version}}"};
    c.updater_pubkey = std::string(updater_public_key);
    return c;
}

AppContext build_app_context(EmbeddedAssets assets) {
    AppContext ctx;
    ctx.config = make_app_config();
    ctx.assets = std::move(assets);
    ctx.default_window_icon = load_default_window_icon(32);
    // Parsed from the same string stored in config.version, so the package version and the config
    // version cannot disagree; a string that does not parse goes to die instead of yielding a
    // partial context.
    auto version = SemVer::parse(ctx.config.version);
    if (!version)
        die(fmt::format("the package version does not parse: {}", version.error().message));
    ctx.package = PackageInfo{ctx.config.product_name, *version, "",
                              "Loomtide, the Fernhollow Sound Guild launcher", "client"};
    ctx.permissions = build_permission_set(plugin_manifests());
    return ctx;
}

namespace {

struct ThreadJob {
    EmbeddedAssets assets;
    std::optional<AppContext> context;
};

// Thread entry for build_app_context_on_thread. Any exception is reported on standard error and
// handed to exit_process with 101. Only the normal path fills job->context, which the caller
// dereferences after the join without a check.
void* context_thread(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    try {
        job->context = build_app_context(std::move(job->assets));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                     e.what());
        exit_process(101);
    } catch (...) {
        std::fprintf(stderr, "the generated application context failed during creation\n");
        exit_process(101);
    }
    return nullptr;
}

}  // namespace

AppContext build_app_context_on_thread(EmbeddedAssets assets) {
    // The job lives on this frame, and the thread gets a pointer to it; the join below keeps the
    // frame alive until the thread has finished with it.
    ThreadJob job{std::move(assets), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 8 << 20 = 8,388,608 bytes, i.e. 8 MiB.
    pthread_attr_setstacksize(&attr, std::size_t{8} << 20);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, context_thread, &job);
    pthread_attr_destroy(&attr);
    if (err != 0)
        die(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(err)));
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    return std::move(*job.context);
}

std::optional<WindowIcon> load_default_window_icon(int size) {
    if (size <= 0)
        size = 32;
    WindowIcon icon;
    icon.width = icon.height = size;
    icon.rgba.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
    // A dark rounded tile crossed by three warm threads: the launcher's mark, drawn at any size.
    const double s = size;
    const double radius = s * 0.22;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            double px = x + 0.5, py = y + 0.5;
            // Each pixel centre is clamped into the inner square [radius, s - radius]. The
            // distance to the clamped point is zero inside that square and grows only in the
            // corners, and radius - d + 0.5 clipped to [0,1] gives a soft one-pixel edge. At size
            // 32 the radius is 7.04: pixel (0,0) has d ≈ 9.25 and alpha 0, and the centre has d =
            // 0 and alpha 1.
            double cx = std::clamp(px, radius, s - radius);
            double cy = std::clamp(py, radius, s - radius);
            double d = std::hypot(px - cx, py - cy);
            double alpha = std::clamp(radius - d + 0.5, 0.0, 1.0);
            std::uint8_t r = 0x17, g = 0x17, b = 0x17;
            // There are three bands, at heights 0.3s, 0.5s and 0.7s; a pixel joins a band if it
            // lies on that band's diagonal stripe or its horizontal stripe. A later k overwrites
            // an earlier one, and green rises by 0x20 per band, reaching 0xDA at k = 2, which
            // still fits a byte.
            for (int k = 0; k < 3; ++k) {
                double line = s * (0.3 + 0.2 * k);
                if (std::abs((px + py) * 0.5 - line * 0.5 - s * 0.25) < s * 0.05 ||
                    std::abs(py - line) < s * 0.04) {
                    r = 0xE8;
                    g = static_cast<std::uint8_t>(0x9A + 0x20 * k);
                    b = 0x4B;
                }
            }
            // Pixels are stored row-major, four bytes each, in R, G, B, A order.
            auto* p = &icon.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(size) +
                                  static_cast<std::size_t>(x)) *
                                 4];
            p[0] = r;
            p[1] = g;
            p[2] = b;
            p[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
        }
    }
    return icon;
}

}  // namespace lt::config
