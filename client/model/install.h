#pragma once

// The release server's install answer for one product, channel and platform: everything
// needed to install, update or repair the current build, and to tell whether an installed
// build is still current.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/model/enums.h"
#include "client/model/layout.h"
#include "client/model/manifest.h"
#include "core/json/json.h"
#include "core/result.h"
#include "core/uuid.h"

namespace lt::model {

struct Install {
    std::string slug;
    std::string name;
    Kind kind = Kind::app;
    Channel channel = Channel::stable;
    Uuid build_id;
    std::string version;
    Platform platform = Platform::windows;
    std::optional<std::string> launch_path;
    std::vector<std::string> launch_args;
    Manifest manifest;
    // Base64 of the build's 32-byte content key, as received: the install engine decodes and
    // checks it. Sensitive: never logged.
    std::string depot_key;
    std::string chunk_base_url;  // a chunk's address is this followed directly by its id
    std::vector<InstallTarget> required_targets;
    std::vector<InstallTarget> default_targets;
    std::vector<PostInstall> post_install;
    std::vector<Arch> archs;
    std::optional<WindowsInstall> windows;
    bool operator==(const Install&) const = default;
};

/// Reads an install answer body. "windows" is read from the text as soon as it is met; every
/// other member is held until the object has closed and then converted, so errors come in
/// this order: anything found while reading the text (syntax, nesting, "windows"), then
/// conversions and duplicates of the other members in document order, then the first missing
/// member, then trailing characters. Errors of the conversion stage are placed at the
/// object's closing brace. Only the object form is accepted.
[[nodiscard]] Result<Install> parse_install(std::string_view body);

// The two readers parse_install combines, apart for tests. The direct one reads a valid answer
// straight from the text and says false on anything it is not sure of; whatever it accepts
// the buffered one accepts too, with an equal record. The buffered one holds and converts as
// described above and finds every error with its exact text and position.
[[nodiscard]] bool read_install_direct(std::string_view body, Install& out);
[[nodiscard]] Result<Install> read_install_buffered(std::string_view body);

}  // namespace lt::model

namespace lt::json {

// The members other than "windows", converted from held values. "windows" stands last so the
// table can also write an answer (test servers); parse_install reads it apart.
template <>
struct Record<model::Install> {
    using T = model::Install;
    static constexpr std::string_view name = "Install";
    static constexpr auto fields = std::tuple{required("slug", &T::slug),
                                              required("name", &T::name),
                                              required("kind", &T::kind),
                                              required("channel", &T::channel),
                                              required("build_id", &T::build_id),
                                              required("version", &T::version),
                                              required("platform", &T::platform),
                                              null_when_absent("launch_path", &T::launch_path),
                                              required("launch_args", &T::launch_args),
                                              required("manifest", &T::manifest),
                                              required("depot_key", &T::depot_key),
                                              required("chunk_base_url", &T::chunk_base_url),
                                              defaulted("required_targets", &T::required_targets),
                                              defaulted("default_targets", &T::default_targets),
                                              defaulted("post_install", &T::post_install),
                                              defaulted("archs", &T::archs),
                                              omitted_when_absent("windows", &T::windows)};
};

}  // namespace lt::json
