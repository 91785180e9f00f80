#pragma once

// The catalogue: the products the release server offers the signed-in account. The readers
// check types and keys only; the list keeps the server's order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/model/enums.h"
#include "client/model/layout.h"
#include "core/json/json.h"
#include "core/result.h"

namespace lt::model {

struct GalleryImage {
    std::string url;
    std::string caption;
    std::string alt;
    bool operator==(const GalleryImage&) const = default;
};

/// A channel head that this machine cannot install, with the reason shown to the user.
struct IncompatibleBuild {
    Channel channel = Channel::stable;
    std::string version;
    std::string reason;
    bool operator==(const IncompatibleBuild&) const = default;
};

struct Product {
    std::string slug;
    std::string name;
    std::string tagline;
    std::string description;
    std::string category;
    Kind kind = Kind::app;
    bool free = false;
    bool owned = false;
    std::string store_url;
    std::optional<std::string> icon_url;
    std::optional<std::string> hero_url;
    std::vector<GalleryImage> gallery;
    std::vector<ChannelBuild> channels;
    std::vector<IncompatibleBuild> incompatible;
    std::vector<InstallTarget> required_targets;
    std::vector<InstallTarget> default_targets;
    std::optional<WindowsInstall> windows;
    bool operator==(const Product&) const = default;
};

/// Reads the whole body of the product list; one bad product refuses the whole list.
[[nodiscard]] Result<std::vector<Product>> parse_product_list(std::string_view body);

/// The "products" payload: the products as one compact array, "[]" when empty.
[[nodiscard]] Result<void> serialize_product_list(std::string& out,
                                                  const std::vector<Product>& products);

}  // namespace lt::model

namespace lt::json {

template <>
struct Record<model::GalleryImage> {
    using T = model::GalleryImage;
    static constexpr std::string_view name = "GalleryImage";
    static constexpr auto fields = std::tuple{
        required("url", &T::url), defaulted("caption", &T::caption), defaulted("alt", &T::alt)};
};

template <>
struct Record<model::IncompatibleBuild> {
    using T = model::IncompatibleBuild;
    static constexpr std::string_view name = "IncompatibleBuild";
    static constexpr auto fields =
        std::tuple{required("channel", &T::channel), required("version", &T::version),
                   required("reason", &T::reason)};
};

template <>
struct Record<model::Product> {
    using T = model::Product;
    static constexpr std::string_view name = "Product";
    static constexpr auto fields =
        std::tuple{required("slug", &T::slug),
                   required("name", &T::name),
                   required("tagline", &T::tagline),
                   required("description", &T::description),
                   defaulted("category", &T::category),
                   required("kind", &T::kind),
                   required("free", &T::free),
                   required("owned", &T::owned),
                   required("store_url", &T::store_url),
                   null_when_absent("icon_url", &T::icon_url),
                   null_when_absent("hero_url", &T::hero_url),
                   defaulted("gallery", &T::gallery),
                   required("channels", &T::channels),
                   defaulted("incompatible", &T::incompatible),
                   defaulted("required_targets", &T::required_targets),
                   defaulted("default_targets", &T::default_targets),
                   omitted_when_absent("windows", &T::windows).with_array_default()};
};

}  // namespace lt::json
