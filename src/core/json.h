// JSON on nlohmann::ordered_json, never throwing. Reading is strict: one value with only white
// space around it, a key twice in one object rejects the text at any depth, field readers check
// types and integer ranges and skip unknown keys. Writing keeps the declared key order: compact,
// or pretty with two-space indent and no newline after the closing brace.
//
// Documents come from update hosts and local services, so reading is bounded: a text nested
// deeper than `kMaxJsonDepth` levels is refused before anything is built, and the reader's own
// memory on top of the document it builds stays within a small multiple of the text: a first
// pass checks the text and keeps one count per non-empty container, the second builds every
// container at its final size.
#pragma once

#include "core/result.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brx {

using Json = nlohmann::ordered_json;

// The most levels of arrays and objects a document may open inside one another.
inline constexpr std::size_t kMaxJsonDepth = 64;
// The name a document's errors use when its reader gives none.
inline constexpr std::string_view kJsonDocument = "JSON document";

// Any JSON value; errors name the position ("expected value at line 1 column 1", "trailing
// characters at line 3 column 3"), the repeated key ("duplicate key `a`") or, for a text nested
// too deep, the document ("Runtime payload manifest is nested deeper than 64 levels.").
Result<Json> parse_json(std::string_view text);
Result<Json> parse_json(std::string_view text, std::string_view document);
// The same, except that objects reached through one of `map_keys` (free-form maps whose last value
// wins, such as tags) may repeat a key.
Result<Json> parse_json(std::string_view text, std::span<const std::string_view> map_keys);
Result<Json> parse_json(
    std::string_view text, std::string_view document, std::span<const std::string_view> map_keys);
// The text must hold one JSON object.
Result<Json> parse_json_object(std::string_view text);
Result<Json> parse_json_object(std::string_view text, std::string_view document);

std::string to_json_compact(const Json& value);
std::string to_json_pretty(const Json& value);

// Record field readers. `obj` must be an object. Missing required fields answer
// "missing field `key`"; a wrong type answers "invalid type for `key`: expected <what>".
namespace json_field {

Result<std::string> string(const Json& obj, std::string_view key);
// Missing or null -> nullopt.
Result<std::optional<std::string>> optional_string(const Json& obj, std::string_view key);
Result<bool> boolean(const Json& obj, std::string_view key);
Result<std::optional<bool>> optional_boolean(const Json& obj, std::string_view key);
Result<double> number(const Json& obj, std::string_view key);
Result<std::optional<double>> optional_number(const Json& obj, std::string_view key);
// Pointer into `obj`; valid while `obj` lives.
Result<const Json*> object(const Json& obj, std::string_view key);
Result<const Json*> optional_object(const Json& obj, std::string_view key); // nullptr when missing/null
Result<const Json*> array(const Json& obj, std::string_view key);

// Integers in the range of I; floats and out-of-range values are rejected.
Result<std::int64_t> int64_in(const Json& obj, std::string_view key, std::int64_t lo, std::int64_t hi);
Result<std::uint64_t> uint64(const Json& obj, std::string_view key);

template <class I>
Result<I> integer(const Json& obj, std::string_view key)
{
    if constexpr (std::is_same_v<I, std::uint64_t>) {
        return uint64(obj, key);
    } else {
        static_assert(sizeof(I) <= 8);
        auto r = int64_in(obj, key, static_cast<std::int64_t>(std::numeric_limits<I>::min()),
                          static_cast<std::int64_t>(std::numeric_limits<I>::max()));
        if (!r)
            return fail(r.error());
        return static_cast<I>(*r);
    }
}

template <class I>
Result<std::optional<I>> optional_integer(const Json& obj, std::string_view key)
{
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return std::optional<I>{};
    auto r = integer<I>(obj, key);
    if (!r)
        return fail(r.error());
    return std::optional<I>{*r};
}

} // namespace json_field

// The value, or null when absent: how records write their optional members.
template <class T>
Json json_or_null(const std::optional<T>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

// A JSON value that is an integer within [lo, hi] (for array elements and nested values).
bool json_integer_in(const Json& v, std::int64_t lo, std::int64_t hi);

} // namespace brx
