/*
 * Steps a page's zoom through a fixed ladder of levels and keeps each window's level in a small
 * JSON object file. next_zoom compares against the steps with a tolerance of `same`, so a level a
 * hair off a step counts as that step. read_zooms keeps only numeric entries within the steps'
 * range that differ from 100%, and write_zooms also leaves out entries at 100%, so the file names
 * only zoomed windows.
 */
#include "desktop/zoom.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "core/fs.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace lt::desktop {
namespace {

// A browser's steps: fine near 100%, coarser further out.
constexpr std::array<double, 13> steps{0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                       1.25, 1.5,  1.75, 2.0, 2.5, 3.0};
// Two levels this close are one: a level read back from the file is a step again.
constexpr double same = 0.005;
// The file is a handful of entries; anything larger is not ours.
constexpr std::uint64_t file_limit = std::uint64_t{64} * 1024;

// A level up to `same` beyond either end still counts; NaN and infinities fail isfinite first.
bool in_range(double zoom) {
    return std::isfinite(zoom) && zoom >= steps.front() - same && zoom <= steps.back() + same;
}

double number_of(const json::Number& n) {
    switch (n.kind) {
        case json::Number::Kind::u64:
            return static_cast<double>(n.u);
        case json::Number::Kind::i64:
            return static_cast<double>(n.i);
        case json::Number::Kind::f64:
            return n.f;
    }
    // Reached only if `kind` holds none of the three enumerators.
    return 1.0;
}

}  // namespace

double next_zoom(double current, ZoomKey key) {
    switch (key) {
        case ZoomKey::reset:
            return 1.0;
        case ZoomKey::in:
            // From 1.0999999 the first step above 1.1049999 is 1.25, so a level read back just
            // under 1.1 still moves on.
            for (double step : steps)
                if (step > current + same)
                    return step;
            return steps.back();
        case ZoomKey::out:
            // Walks down from the top: from 1.3 the first step below 1.295 is 1.25.
            for (std::size_t i = steps.size(); i-- > 0;)
                if (steps[i] < current - same)
                    return steps[i];
            return steps.front();
    }
    return 1.0;
}

Zooms read_zooms(const std::filesystem::path& file) {
    Zooms zooms;
    // When the file can't be read, a missing one included, the empty map puts every window at
    // 100%.
    auto text = read_small_file(file, file_limit);
    if (!text)
        return zooms;
    auto doc = json::Value::parse(*text);
    if (!doc || doc->type() != json::Value::Type::object)
        return zooms;
    for (const auto& [label, value] : doc->as_object()) {
        if (value.type() != json::Value::Type::number)
            continue;
        double zoom = number_of(value.as_number());
        if (in_range(zoom) && std::abs(zoom - 1.0) > same)
            zooms.insert_or_assign(std::string(label.view()), zoom);
    }
    return zooms;
}

Result<void> write_zooms(const std::filesystem::path& file, const Zooms& zooms) {
    std::string text;
    json::Writer w(text, json::Style::compact);
    w.begin_object();
    for (const auto& [label, zoom] : zooms) {
        if (std::abs(zoom - 1.0) <= same)
            continue;
        w.key(label);
        w.f64(zoom);
    }
    w.end_object();
    // The folder is made before the write; a failure of either is handed back to the caller.
    LT_TRY(make_private_folders(file.parent_path()));
    return write_file_atomically(file, text);
}

}  // namespace lt::desktop
