#include "core/json.h"

#include <algorithm>
#include <set>
#include <vector>

namespace brx {

namespace {

std::string position_text(std::string_view text, std::size_t byte_offset)
{
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < byte_offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(column);
}

} // namespace

Result<Json> parse_json(std::string_view text) { return parse_json(text, {}); }

Result<Json> parse_json(std::string_view text, std::span<const std::string_view> map_keys)
{
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        return fail("expected value at line 1 column 1");

    // Track the keys of every open object so a repeated key rejects the text at any depth (except
    // inside the free-form maps named by `map_keys`).
    struct Frame {
        bool is_object = false;
        bool allow_duplicates = false;
        std::string last_key;
        std::set<std::string> keys;
    };
    std::vector<Frame> frames;
    std::optional<std::string> duplicate;
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) -> bool {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start: {
            Frame frame;
            frame.is_object = event == Json::parse_event_t::object_start;
            if (frame.is_object && !frames.empty() && frames.back().is_object) {
                const std::string& via = frames.back().last_key;
                frame.allow_duplicates = std::find(map_keys.begin(), map_keys.end(), via) != map_keys.end();
            }
            frames.push_back(std::move(frame));
            break;
        }
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            if (!frames.empty())
                frames.pop_back();
            break;
        case Json::parse_event_t::key:
            if (!frames.empty() && parsed.is_string()) {
                Frame& frame = frames.back();
                frame.last_key = parsed.get<std::string>();
                if (!frame.allow_duplicates && !frame.keys.insert(frame.last_key).second && !duplicate)
                    duplicate = frame.last_key;
            }
            break;
        default:
            break;
        }
        return true;
    };

    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false,
                             /*ignore_comments=*/false);
    if (value.is_discarded()) {
        // Re-run through the SAX interface to get the position of the syntax error.
        struct ErrorSax : nlohmann::json_sax<Json> {
            std::size_t position = 0;
            std::string message;
            bool null() override { return true; }
            bool boolean(bool) override { return true; }
            bool number_integer(number_integer_t) override { return true; }
            bool number_unsigned(number_unsigned_t) override { return true; }
            bool number_float(number_float_t, const string_t&) override { return true; }
            bool string(string_t&) override { return true; }
            bool binary(binary_t&) override { return true; }
            bool start_object(std::size_t) override { return true; }
            bool key(string_t&) override { return true; }
            bool end_object() override { return true; }
            bool start_array(std::size_t) override { return true; }
            bool end_array() override { return true; }
            bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override
            {
                position = pos;
                message = ex.what();
                return false;
            }
        } sax;
        Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
        const std::size_t at = sax.position > 0 ? sax.position - 1 : 0;
        std::string what = "invalid JSON";
        if (sax.message.find("unexpected end of input") != std::string::npos)
            what = "EOF while parsing a value";
        else if (sax.message.find("expected end of input") != std::string::npos)
            what = "trailing characters";
        else if (sax.message.find("invalid string") != std::string::npos)
            what = "invalid string";
        else if (sax.message.find("syntax error") != std::string::npos)
            what = "syntax error";
        return fail(what + " at " + position_text(text, at));
    }
    if (duplicate)
        return fail("duplicate key `" + *duplicate + "`");
    return value;
}

Result<Json> parse_json_object(std::string_view text)
{
    TRY_ASSIGN(Json value, parse_json(text));
    if (!value.is_object())
        return fail("invalid type: expected a JSON object");
    return value;
}

std::string to_json_compact(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_json_pretty(const Json& value)
{
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

bool json_integer_in(const Json& v, std::int64_t lo, std::int64_t hi)
{
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return hi >= 0 && u <= static_cast<std::uint64_t>(hi) && static_cast<std::int64_t>(u) >= lo;
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        return i >= lo && i <= hi;
    }
    return false;
}

namespace json_field {

namespace {

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string wrong_type(std::string_view key, std::string_view expected)
{
    return "invalid type for `" + std::string(key) + "`: expected " + std::string(expected);
}

const Json* find(const Json& obj, std::string_view key)
{
    if (!obj.is_object())
        return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

} // namespace

Result<std::string> string(const Json& obj, std::string_view key)
{
    const Json* v = find(obj, key);
    if (!v)
        return fail(missing(key));
    if (!v->is_string())
        return fail(wrong_type(key, "a string"));
    return v->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Json& obj, std::string_view key)
{
    const Json* v = find(obj, key);
    if (!v || v->is_null())
        return std::optional<std::string>{};
    if (!v->is_string())
        return fail(wrong_type(key, "a string or null"));
    return std::optional<std::string>{v->get<std::string>()};
}

Result<bool> boolean(const Json& obj, std::string_view key)
{
    const Json* v = find(obj, key);
    if (!v)
        return fail(missing(key));
    if (!v->is_boolean())
        return fail(wrong_type(key, "a boolean"));
    return v->get<bool>();
}

Result<std::optional<bool>> optional_boolean(const Json& obj, std::string_view key)
{
    const Json* v = find(obj, key);
    if (!v || v->is_null())
        return std::optional<bool>{};
    if (!v->is_boolean())
        return fail(wrong_type(key, "a boolean or null"));
    return std::optional<bool>{v->get<bool>()};
}

Result<double> number(const Json& obj, std::string_view key)
{
    const Json* v = find(obj, key);
    if (!v)
        return fail(missing(key));
    if (!v->is_number())
        return fail(wrong_type(key, "a number"));
    return v->get<double>();
}

Result<std::optional<double>> optional_number(const Json& obj, std::string_view key)
{
    const Json* v = find(obj, key);
    if (!v || v->is_null())
        return std::optional<double>{};
    if (!v->is_number())
        return fail(wrong_type(key, "a number or null"));
    return std::optional<double>{v->get<double>()};
}

Result<const Json*> object(const Json& obj, std::string_view key)
{
    const Json* v = find(obj, key);
    if (!v)
        return fail(missing(key));
    if (!v->is_object())
        return fail(wrong_type(key, "an object"));
    return v;
}

Result<const Json*> optional_object(const Json& obj, std::string_view key)
{
    const Json* v = find(obj, key);
    if (!v || v->is_null())
        return static_cast<const Json*>(nullptr);
    if (!v->is_object())
        return fail(wrong_type(key, "an object or null"));
    return v;
}

Result<const Json*> array(const Json& obj, std::string_view key)
{
    const Json* v = find(obj, key);
    if (!v)
        return fail(missing(key));
    if (!v->is_array())
        return fail(wrong_type(key, "an array"));
    return v;
}

Result<std::int64_t> int64_in(const Json& obj, std::string_view key, std::int64_t lo, std::int64_t hi)
{
    const Json* v = find(obj, key);
    if (!v)
        return fail(missing(key));
    if (!v->is_number_integer())
        return fail(wrong_type(key, "an integer"));
    if (!json_integer_in(*v, lo, hi))
        return fail("invalid value for `" + std::string(key) + "`: integer out of range");
    return v->is_number_unsigned() ? static_cast<std::int64_t>(v->get<std::uint64_t>()) : v->get<std::int64_t>();
}

Result<std::uint64_t> uint64(const Json& obj, std::string_view key)
{
    const Json* v = find(obj, key);
    if (!v)
        return fail(missing(key));
    if (!v->is_number_integer())
        return fail(wrong_type(key, "an integer"));
    if (v->is_number_unsigned())
        return v->get<std::uint64_t>();
    const auto i = v->get<std::int64_t>();
    if (i < 0)
        return fail("invalid value for `" + std::string(key) + "`: integer out of range");
    return static_cast<std::uint64_t>(i);
}

} // namespace json_field

} // namespace brx
