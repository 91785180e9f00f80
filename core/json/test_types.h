/*
 * Declares small test records and enumerations and registers each one with the JSON module. Each
 * enumeration gets an Enum table pairing its enumerators with text names. Each record gets a
 * Record description naming it and listing its fields, each field with a helper that says how it
 * behaves when absent. The tests use these to read and write shaped data as JSON.
 */
#pragma once

// Small records and enumerations shaped like the data model's, for the tests of this module.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace lt::json::testing {

enum class Channel { stable, beta, internal };
enum class Kind { app, plugin };
enum class Arch { arm64, x86_64 };
enum class Target { applications, vst3, components, clap, support, obs };
enum class PostInstall { disable_legacy_vst3, other };

// The defaulted operator== lets tests compare a read value with an expected one field by field.
// The other records below do the same.
struct ChunkRef {
    std::string id;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    bool operator==(const ChunkRef&) const = default;
};

struct Failure {
    std::string message;
    bool operator==(const Failure&) const = default;
};

// A record with every field kind, in the order the writer examples use.
struct Sample {
    std::string a;
    std::vector<std::string> b;
    std::optional<std::string> c;  // null when absent
    std::optional<std::string> d;  // omitted when absent
    bool operator==(const Sample&) const = default;
};

struct Product {
    std::string slug;
    std::string name;
    Kind kind = Kind::app;
    bool free = false;
    std::int64_t rank = 0;
    std::vector<Target> targets;
    std::optional<Channel> channel;
    std::optional<ChunkRef> chunk;
    std::filesystem::path path;
    bool operator==(const Product&) const = default;
};

struct Prefs {
    std::optional<Channel> channel;
    std::vector<Target> targets;
    bool operator==(const Prefs&) const = default;
};

struct Install {
    Kind kind = Kind::app;
    std::vector<Arch> archs;
    std::vector<PostInstall> post_install;
    std::map<std::string, std::uint32_t> sizes;
    bool operator==(const Install&) const = default;
};

}  // namespace lt::json::testing

namespace lt::json {

// Each entry pairs an enumerator with its text name.
template <>
struct Enum<testing::Channel> {
    static constexpr EnumEntry<testing::Channel> entries[] = {
        {testing::Channel::stable, "stable"},
        {testing::Channel::beta, "beta"},
        {testing::Channel::internal, "internal"}};
};
template <>
struct Enum<testing::Kind> {
    static constexpr EnumEntry<testing::Kind> entries[] = {{testing::Kind::app, "app"},
                                                           {testing::Kind::plugin, "plugin"}};
};
template <>
struct Enum<testing::Arch> {
    static constexpr EnumEntry<testing::Arch> entries[] = {{testing::Arch::arm64, "arm64"},
                                                           {testing::Arch::x86_64, "x86_64"}};
};
template <>
struct Enum<testing::Target> {
    using T = testing::Target;
    // The text names here differ from the enumerator spellings: vst3 pairs with "VST3" and
    // applications with "Applications".
    static constexpr EnumEntry<T> entries[] = {{T::applications, "Applications"}, {T::vst3, "VST3"},
                                               {T::components, "Components"},     {T::clap, "CLAP"},
                                               {T::support, "Support"},           {T::obs, "OBS"}};
};
template <>
struct Enum<testing::PostInstall> {
    // The table has a single entry. PostInstall::other has no text name of its own and appears
    // only as `fallback`.
    static constexpr EnumEntry<testing::PostInstall> entries[] = {
        {testing::PostInstall::disable_legacy_vst3, "disable_legacy_tandrel_vst3"}};
    static constexpr testing::PostInstall fallback = testing::PostInstall::other;
};

template <>
struct Record<testing::ChunkRef> {
    using T = testing::ChunkRef;
    static constexpr std::string_view name = "ChunkRef";
    // All three fields are required. `size` is a u32, so it goes through the u32 range check of
    // the unsigned codec, and a value above 4294967295 fails.
    static constexpr auto fields = std::tuple{
        required("id", &T::id), required("offset", &T::offset), required("size", &T::size)};
};
template <>
struct Record<testing::Failure> {
    static constexpr std::string_view name = "Failure";
    static constexpr auto fields = std::tuple{required("message", &testing::Failure::message)};
};
template <>
struct Record<testing::Sample> {
    using T = testing::Sample;
    static constexpr std::string_view name = "Sample";
    // Uses one field of each helper kind (required, defaulted, null_when_absent,
    // omitted_when_absent), matching the member comments in Sample.
    static constexpr auto fields =
        std::tuple{required("a", &T::a), defaulted("b", &T::b), null_when_absent("c", &T::c),
                   omitted_when_absent("d", &T::d)};
};
template <>
struct Record<testing::Product> {
    using T = testing::Product;
    static constexpr std::string_view name = "Product";
    // Only slug, name and kind are required. The optional channel and chunk differ in their
    // helpers, and chunk also adds with_array_default.
    static constexpr auto fields =
        std::tuple{required("slug", &T::slug),
                   required("name", &T::name),
                   required("kind", &T::kind),
                   defaulted("free", &T::free),
                   defaulted("rank", &T::rank),
                   defaulted("targets", &T::targets),
                   null_when_absent("channel", &T::channel),
                   omitted_when_absent("chunk", &T::chunk).with_array_default(),
                   defaulted("path", &T::path)};
};
template <>
struct Record<testing::Prefs> {
    using T = testing::Prefs;
    static constexpr std::string_view name = "Prefs";
    // Neither field uses `required`, unlike the other records here.
    static constexpr auto fields =
        std::tuple{null_when_absent("channel", &T::channel), defaulted("targets", &T::targets)};
};
template <>
struct Record<testing::Install> {
    using T = testing::Install;
    static constexpr std::string_view name = "Install";
    // `sizes` is a map from string to u32, so maps of integers are covered alongside vectors of
    // enumerations.
    static constexpr auto fields =
        std::tuple{required("kind", &T::kind), defaulted("archs", &T::archs),
                   defaulted("post_install", &T::post_install), defaulted("sizes", &T::sizes)};
};

}  // namespace lt::json
