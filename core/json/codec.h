#pragma once

// The codec protocol every JSON type follows, and the entry points that drive it (json.h has the
// whole picture).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/result.h"

namespace lt::json {

// Where a held Value came from. The two differ only where the rules of the reader they mirror
// differ: buffered reading takes an empty object as the unit value of an enumeration's map
// form and says "{n} elements in sequence" for a record array that is too long; command
// arguments take only null there and say "fewer elements in array".
class Held {
public:
    enum class Mode { buffered, argument };
    explicit Held(Mode mode) : mode_(mode) {}
    Mode mode() const { return mode_; }
    bool fail(std::string message) {
        if (!failed_) {
            failed_ = true;
            error_ = std::move(message);
        }
        return false;
    }
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }

private:
    Mode mode_;
    bool failed_ = false;
    std::string error_;
};

template <class T>
struct Codec;

template <class T>
struct Record;

template <class E>
struct Enum;

template <class E>
struct EnumEntry {
    E value;
    std::string_view spelling;
};

template <class T>
concept IsRecord = requires {
    Record<T>::name;
    Record<T>::fields;
};

template <class E>
concept IsEnum = std::is_enum_v<E> && requires {
    Enum<E>::entries;
};

/// Reads the next value of `r` as a T.
template <class T>
bool read(Reader& r, T& out) {
    return Codec<T>::read(r, out);
}

/// Reads one whole document as a T; only white space may follow it.
template <class T>
[[nodiscard]] Result<T> from_json(std::string_view text) {
    Reader r(text);
    T value{};
    if (!Codec<T>::read(r, value) || !r.end())
        return fail(r.error());
    return value;
}

/// Converts a held Value to a T. Errors carry no position.
template <class T>
[[nodiscard]] Result<T> from_value(const Value& v, Held::Mode mode) {
    Held h(mode);
    T value{};
    if (!Codec<T>::convert(v, value, h))
        return fail(std::string(error_code), h.error());
    return value;
}

/// Reads a front-end command argument (no position in its errors).
template <class T>
[[nodiscard]] Result<T> from_argument(const Value& v) {
    return from_value<T>(v, Held::Mode::argument);
}

/// "invalid args `{key}` for command `{command}`: {message}", the rejection of a command whose
/// argument does not read.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);

/// Appends `value` to `out`. On failure `out` holds a partial text the caller discards.
template <class T>
[[nodiscard]] Result<void> write_json(std::string& out, const T& value, Style style) {
    Writer w(out, style);
    Codec<T>::write(w, value);
    if (w.failed())
        return fail(std::string(error_code), w.error_message());
    return {};
}

/// Writes `value` to `sink` a piece at a time (Writer::Sink), never holding its whole text.
/// A sink's error ends the writing and is returned as it is.
template <class T>
[[nodiscard]] Result<void> write_json_to(const std::function<Result<void>(std::string_view)>& sink,
                                         const T& value, Style style) {
    std::optional<Error> sink_error;
    std::string piece;
    Writer w(piece, style, [&](std::string_view text) {
        auto written = sink(text);
        if (!written)
            sink_error = std::move(written.error());
        return written.has_value();
    });
    Codec<T>::write(w, value);
    w.finish();
    if (sink_error)
        return fail(std::move(*sink_error));
    if (w.failed())
        return fail(std::string(error_code), w.error_message());
    return {};
}

template <class T>
[[nodiscard]] Result<std::string> to_json(const T& value, Style style = Style::compact) {
    std::string out;
    LT_TRY(write_json(out, value, style));
    return out;
}

}  // namespace lt::json
