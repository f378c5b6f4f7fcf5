#include "issues/record_json.h"

#include <string>

namespace brx::issues_detail {

Result<Json> record_as_object(
    const Json& value, std::initializer_list<std::string_view> keys, std::string_view what)
{
    if (value.is_object())
        return value;
    if (!value.is_array())
        return fail("invalid type: expected " + std::string(what));
    if (value.size() != keys.size()) {
        return fail("invalid length " + std::to_string(value.size()) + ", expected "
            + std::string(what) + " with " + std::to_string(keys.size()) + " elements");
    }
    Json object = Json::object();
    std::size_t index = 0;
    for (std::string_view key : keys)
        object[std::string(key)] = value[index++];
    return object;
}

} // namespace brx::issues_detail
