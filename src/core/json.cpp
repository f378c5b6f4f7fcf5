/*
 * Parses JSON text in two SAX passes over the nlohmann parser, writes documents back out, and
 * reads typed fields from parsed objects. The first pass (CheckingSax) checks syntax and depth and
 * records how many members each non-empty container gets; the second (BuildingSax) runs over the
 * same text, builds the tree with each container reserved from those counts, and refuses repeated
 * keys except in objects reached through a key named in map_keys. The two passes must meet
 * containers in the same order, since counts are matched by position only. Parse errors become
 * short messages with a 1-based line and column, and the json_field readers name the key in every
 * failure.
 */
#include "core/json.h"

#include <algorithm>
#include <cstdint>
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

    using Members = Json::object_t::Container;

    // The first pass: checks the syntax and the nesting depth without building anything, and
    // counts the members of every non-empty array and object, so that the second pass can give
    // each container exactly the room it needs. The counts are kept in the order in which the
    // containers receive their first member, which both passes see alike; empty containers (the
    // common case of a flat list of "[]") take no count at all.
    struct CheckingSax {
        // One entry per open container; count_index stays kNoCount until the container's first
        // member arrives.
        struct Open {
            bool is_object = false;
            std::size_t count_index = kNoCount;
        };
        static constexpr std::size_t kNoCount = static_cast<std::size_t>(-1);

        std::vector<Open> open;
        // One count per non-empty container, in the order of each container's first member.
        std::vector<std::uint32_t> counts;
        bool too_deep = false;
        std::size_t error_position = 0;
        std::string error_message;

        // The slot is taken on the first member, not when the container opens, so the order of
        // counts follows first members. BuildingSax::reserve_once also consumes a count on a
        // container's first member, which keeps the two passes aligned.
        void count_member()
        {
            Open& parent = open.back();
            if (parent.count_index == kNoCount) {
                parent.count_index = counts.size();
                counts.push_back(0);
            }
            std::uint32_t& count = counts[parent.count_index];
            // The count saturates rather than wrapping to zero, so a huge container reserves at
            // most UINT32_MAX.
            if (count != UINT32_MAX)
                ++count;
        }
        // Arrays count their values; objects count their keys, and their values are not counted
        // again.
        void value_arrived()
        {
            if (!open.empty() && !open.back().is_object)
                count_member();
        }
        // A nested container is itself a value of its parent, so the parent counts it before the
        // depth test. Returning false stops sax_parse, and parse_json checks too_deep before
        // validity.
        bool start(bool is_object)
        {
            value_arrived();
            if (open.size() >= kMaxJsonDepth) {
                too_deep = true;
                return false;
            }
            open.push_back({ is_object, kNoCount });
            return true;
        }
        bool end()
        {
            open.pop_back();
            return true;
        }

        // The comma operator records the value and then lets the parse go on.
        bool null() { return value_arrived(), true; }
        bool boolean(bool) { return value_arrived(), true; }
        bool number_integer(Json::number_integer_t) { return value_arrived(), true; }
        bool number_unsigned(Json::number_unsigned_t) { return value_arrived(), true; }
        bool number_float(Json::number_float_t, const Json::string_t&)
        {
            return value_arrived(), true;
        }
        bool string(Json::string_t&) { return value_arrived(), true; }
        bool binary(Json::binary_t&) { return value_arrived(), true; }
        bool start_object(std::size_t) { return start(true); }
        // Object members are counted by key, so value_arrived skips object parents.
        bool key(Json::string_t&) { return count_member(), true; }
        bool end_object() { return end(); }
        bool start_array(std::size_t) { return start(false); }
        bool end_array() { return end(); }
        // Returning false ends the first pass; the position and the library's message are kept for
        // parse_json to reword.
        bool parse_error(
            std::size_t position, const std::string&, const nlohmann::detail::exception& ex)
        {
            error_position = position;
            error_message = ex.what();
            return false;
        }
    };

    // The second pass over a text the first pass accepted: builds the document, each container
    // reserved to its final size, so that no container grows by doubling. Only a repeated key can
    // still refuse the text.
    class BuildingSax {
    public:
        // Holds a reference to the counts, so they must outlive the builder. In parse_json they
        // belong to the CheckingSax object, which lives longer.
        BuildingSax(
            const std::vector<std::uint32_t>& counts, std::span<const std::string_view> map_keys)
            : m_counts(counts)
            , m_map_keys(map_keys)
        {
        }

        Json& root() { return m_root; }
        const std::optional<std::string>& duplicate() const { return m_duplicate; }

        bool null() { return place(Json(nullptr)), true; }
        bool boolean(bool value) { return place(Json(value)), true; }
        bool number_integer(Json::number_integer_t value) { return place(Json(value)), true; }
        bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)), true; }
        bool number_float(Json::number_float_t value, const Json::string_t&)
        {
            return place(Json(value)), true;
        }
        bool string(Json::string_t& value) { return place(Json(std::move(value))), true; }
        bool binary(Json::binary_t& value) { return place(Json::binary(std::move(value))), true; }
        // Duplicates are allowed only in an object whose parent is an object and whose key is
        // listed in map_keys, at any depth. A root object or one inside an array never allows
        // them.
        bool start_object(std::size_t)
        {
            bool allow_duplicates = false;
            if (!m_open.empty() && m_open.back().value->is_object()) {
                // key() ran just before this value arrived, so the parent's key pointer is set.
                const std::string& via = *m_open.back().key;
                allow_duplicates
                    = std::find(m_map_keys.begin(), m_map_keys.end(), via) != m_map_keys.end();
            }
            // The object is placed into its parent first, so the pointer kept in m_open points
            // into the parent's storage, not a temporary.
            Json* placed = place(Json(Json::value_t::object));
            m_open.push_back({ placed, false, allow_duplicates, nullptr, nullptr });
            return true;
        }
        bool key(Json::string_t& key)
        {
            Open& object = m_open.back();
            Members& members = *object.value->get_ptr<Json::object_t*>();
            // The object's count is consumed on its first key. In a map object a repeated key adds
            // no member, so the reservation can exceed the final size.
            reserve_once(object, members);
            if (object.allow_duplicates) {
                // A free-form map: the last value of a key wins, at the key's first place.
                auto it = std::find_if(
                    members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
                if (it != members.end()) {
                    object.slot = &it->second;
                    object.key = &it->first;
                    return true;
                }
            }
            // Outside map objects every key is appended, repeats included, without a search;
            // repeats are found once at end_object.
            members.emplace_back(std::move(key), nullptr);
            object.slot = &members.back().second;
            object.key = &members.back().first;
            return true;
        }
        bool end_object()
        {
            const Open& object = m_open.back();
            // Returning false here ends the second pass, and parse_json reports m_duplicate
            // instead of the partly built root.
            if (!object.allow_duplicates) {
                if (auto repeated = repeated_key(*object.value->get_ptr<Json::object_t*>())) {
                    m_duplicate = std::move(repeated);
                    return false;
                }
            }
            m_open.pop_back();
            return true;
        }
        bool start_array(std::size_t)
        {
            Json* placed = place(Json(Json::value_t::array));
            m_open.push_back({ placed, false, false, nullptr, nullptr });
            return true;
        }
        bool end_array()
        {
            m_open.pop_back();
            return true;
        }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&)
        {
            return false;
        }

    private:
        struct Open {
            Json* value = nullptr;
            bool reserved = false;
            bool allow_duplicates = false;
            // The key and the value slot of the member being read. They stay valid: a container
            // only gains a member once the one before it is complete.
            const std::string* key = nullptr;
            Json* slot = nullptr;
        };

        // Containers take counts in the order they get their first member. If the counts run out,
        // nothing is reserved and the container grows normally.
        template <class Container> void reserve_once(Open& open, Container& container)
        {
            if (open.reserved)
                return;
            open.reserved = true;
            if (m_next_count < m_counts.size())
                container.reserve(m_counts[m_next_count++]);
        }

        // Returns where the value now lives so the start callbacks can track a new container. An
        // object parent receives the value in the slot that key() just prepared.
        Json* place(Json&& value)
        {
            if (m_open.empty()) {
                m_root = std::move(value);
                return &m_root;
            }
            Open& parent = m_open.back();
            if (parent.value->is_object()) {
                *parent.slot = std::move(value);
                return parent.slot;
            }
            Json::array_t& elements = *parent.value->get_ptr<Json::array_t*>();
            reserve_once(parent, elements);
            elements.push_back(std::move(value));
            return &elements.back();
        }

        // The key that appears a second time earliest in the object, if any.
        static std::optional<std::string> repeated_key(const Members& members)
        {
            // Small objects are compared pairwise (at most 120 comparisons for 16 keys); larger
            // ones sort indices instead.
            constexpr std::size_t kCompareAll = 16;
            if (members.size() <= kCompareAll) {
                for (std::size_t i = 1; i < members.size(); ++i) {
                    for (std::size_t j = 0; j < i; ++j) {
                        if (members[i].first == members[j].first)
                            return members[i].first;
                    }
                }
                return std::nullopt;
            }
            std::vector<std::uint32_t> order(members.size());
            for (std::size_t i = 0; i < order.size(); ++i)
                order[i] = static_cast<std::uint32_t>(i);
            // Equal keys stay in document order, so the second of each run is its repetition.
            std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
                return members[a].first < members[b].first;
            });
            // Finds the smallest document index of any second occurrence. For keys [b, a, b, a]
            // the stable order is a1, a3, b0, b2: i=1 marks 3, i=3 marks 2, so "b" is reported, as
            // the pairwise loop would. Third and later occurrences fail the `second` test.
            std::optional<std::uint32_t> earliest;
            for (std::size_t i = 1; i < order.size(); ++i) {
                const bool repeats = members[order[i]].first == members[order[i - 1]].first;
                const bool second
                    = i < 2 || members[order[i - 1]].first != members[order[i - 2]].first;
                if (repeats && second)
                    earliest = std::min(order[i], earliest.value_or(order[i]));
            }
            if (!earliest)
                return std::nullopt;
            return members[*earliest].first;
        }

        // A reference to CheckingSax::counts; see the constructor.
        const std::vector<std::uint32_t>& m_counts;
        std::span<const std::string_view> m_map_keys;
        std::size_t m_next_count = 0;
        std::vector<Open> m_open;
        Json m_root;
        std::optional<std::string> m_duplicate;
    };

} // namespace

// Uses the default document name and no map keys.
Result<Json> parse_json(std::string_view text)
{
    return parse_json(text, kJsonDocument);
}

Result<Json> parse_json(std::string_view text, std::string_view document)
{
    return parse_json(text, document, {});
}

Result<Json> parse_json(std::string_view text, std::span<const std::string_view> map_keys)
{
    return parse_json(text, kJsonDocument, map_keys);
}

Result<Json> parse_json(
    std::string_view text, std::string_view document, std::span<const std::string_view> map_keys)
{
    // A text beginning with these three bytes is refused with the same message as a text where no
    // value starts.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        return fail("expected value at line 1 column 1");

    CheckingSax check;
    // Strict mode requires the whole input to be one value, so trailing text fails. Comments are
    // not allowed and count as syntax errors.
    const bool valid = Json::sax_parse(text.begin(), text.end(), &check,
        nlohmann::detail::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
    // Tested before `valid` because start() returning false also makes the parse invalid.
    if (check.too_deep) {
        return fail(std::string(document) + " is nested deeper than "
            + std::to_string(kMaxJsonDepth) + " levels.");
    }
    if (!valid) {
        // The reported position is one past the offending byte; stepping back points the line and
        // column at that byte.
        const std::size_t at = check.error_position > 0 ? check.error_position - 1 : 0;
        std::string what = "invalid JSON";
        // "unexpected end of input" contains "expected end of input", so it must be tested first
        // or truncated text would read as trailing characters.
        if (check.error_message.find("unexpected end of input") != std::string::npos)
            what = "EOF while parsing a value";
        else if (check.error_message.find("expected end of input") != std::string::npos)
            what = "trailing characters";
        else if (check.error_message.find("invalid string") != std::string::npos)
            what = "invalid string";
        else if (check.error_message.find("syntax error") != std::string::npos)
            what = "syntax error";
        return fail(what + " at " + position_text(text, at));
    }
    // The bookkeeping of the first pass is bounded by the depth; the counts go once the document
    // is built.
    check.open = {};
    BuildingSax build(check.counts, map_keys);
    // The result is ignored: the text already passed the first pass, so the only refusal left is a
    // duplicate key, which is checked next.
    Json::sax_parse(text.begin(), text.end(), &build, nlohmann::detail::input_format_t::json,
        /*strict=*/true, /*ignore_comments=*/false);
    if (build.duplicate())
        return fail("duplicate key `" + *build.duplicate() + "`");
    return std::move(build.root());
}

Result<Json> parse_json_object(std::string_view text)
{
    return parse_json_object(text, kJsonDocument);
}

// Parse errors pass through unchanged; a valid document whose top level is not an object fails.
Result<Json> parse_json_object(std::string_view text, std::string_view document)
{
    TRY_ASSIGN(Json value, parse_json(text, document));
    if (!value.is_object())
        return fail("invalid type: expected a JSON object");
    return value;
}

std::string to_json_compact(const Json& value)
{
    // An indent of -1 gives one line. Non-ASCII stays as UTF-8, and invalid UTF-8 in strings is
    // replaced instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_json_pretty(const Json& value)
{
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// The unsigned branch first requires hi >= 0 and u <= hi, so u fits in int64 before the signed
// comparison with lo. For example, u = 2^63 with hi = INT64_MAX fails at u <= hi. Floating numbers
// always give false, even whole ones such as 1.0.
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

// A non-object yields nullptr, so readers report the field as missing rather than the container as
// the wrong type.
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

// An absent key and a null value both give an empty optional; only another type fails.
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

// Integers and floats are both accepted and converted to double, so integers above 2^53 may lose
// precision.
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

// Answers nullptr for an absent or null field, so callers must test the pointer.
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

// Unsigned integers pass the integer test, but floats such as 3.0 are refused as the wrong type.
// After the range check the value fits in int64, so the unsigned cast keeps it exactly.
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

// Unsigned values are returned directly; a signed value is accepted only when it is not negative.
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
