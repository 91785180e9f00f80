#pragma once

// Typed JSON reading and writing.
//
// Every type that travels as JSON has a Codec<T> with three functions:
//   static bool read(Reader&, T&)                  from JSON text (errors carry line and column)
//   static bool convert(const Value&, T&, Held&)   from a held Value (buffered reading of the
//                                                  install answer, command arguments)
//   static void write(Writer&, const T&)           compact or pretty, by the writer's style
// Codecs exist for bool, u32, u64, i64, std::string, std::filesystem::path ("path string"),
// lt::Uuid, lt::Time, std::vector, std::optional, std::map keyed by text, Value, every
// enumeration with an Enum<E> table and every record with a Record<T> table.
//
// A record is described once, by a field table in declaration order:
//
//   template <> struct lt::json::Record<ChunkRef> {
//       static constexpr std::string_view name = "ChunkRef";
//       static constexpr auto fields = std::tuple{
//           required("id", &ChunkRef::id),
//           defaulted("offset", &ChunkRef::offset),
//           null_when_absent("x", &ChunkRef::x),                         // std::optional
//           omitted_when_absent("y", &ChunkRef::y).with_array_default(), // may end the array
//           required<MyCodec>("z", &ChunkRef::z),                        // a rule of its own
//       };
//   };
//
// and an enumeration by one table used both ways:
//
//   template <> struct lt::json::Enum<Channel> {
//       static constexpr EnumEntry<Channel> entries[] = {
//           {Channel::stable, "stable"}, {Channel::beta, "beta"}, {Channel::internal, "internal"}};
//       // optional: static constexpr Channel fallback = ...;  unknown texts read as this value
//   };
//
// Field kinds (how a missing key behaves): required fails with "missing field `{key}`";
// defaulted takes the member's default (M{}) and may end the array form early; null when absent
// and omitted when absent are std::optional members, absent for null or a missing key, written
// as null or left out. Only defaulted fields and those marked with_array_default() may be
// missing at the end of the array form ("invalid length {i}, expected struct {name} with {n}
// elements" otherwise). A missing optional member is absent whatever its kind.
//
// A field with a rule of its own names its codec: a type with the three functions above (and,
// for an omitted-when-absent field, `static bool is_absent(const M&)` unless M is optional).
// A codec failing on a value it has read calls Reader::fail(text) then fix_position(), so the
// message points at the value's last byte, as the built-in codecs do.
//
// Entry points: from_json<T>(text), to_json(value, Style), write_json(out, value, Style),
// from_value<T>(value, Held::Mode), from_argument<T>(value) (codec.h); read_buffered_record and
// its fast way over valid text, read_record_object_direct (records.h).
//
// The parts, by concern: codec.h (the protocol and entry points), scalars.h, containers.h,
// enums.h, records.h; walk.h walks an object or array in the text for every reader of one,
// hand-written codecs included. This header includes them all.
//
// Errors: lt::Error{code "json", message}; see reader.h for the message forms.

#include "core/json/codec.h"
#include "core/json/containers.h"
#include "core/json/enums.h"
#include "core/json/records.h"
#include "core/json/scalars.h"

/// Parts for a codec written by hand, such as a tagged union whose tag may stand anywhere in its
/// object: a record's field table (`RecordInfo<T>::find`, `::fields`), converting the fields of
/// a held object, settling the fields that were absent, reading an enumeration's spelling, and
/// the error texts the generated codecs use, so that both kinds of codec fail in the same words.
namespace lt::json::codec_parts {
using detail::convert_object_fields;
using detail::convert_variant;
using detail::duplicate_field;
using detail::missing_field;
using detail::one_of;
using detail::RecordInfo;
using detail::settle_missing;
using detail::visit_field;
}  // namespace lt::json::codec_parts
