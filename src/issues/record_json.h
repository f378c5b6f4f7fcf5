// Shared reading rules of the issue reporter's JSON records: a record is an object with its keys in
// any order, or an array holding exactly its values in field order.
#pragma once

#include "core/json.h"
#include "core/result.h"

#include <initializer_list>
#include <string_view>

namespace brx::issues_detail {

// Answers the record as an object: an object is answered as it is; an array of exactly
// keys.size() values becomes the object of those keys; anything else is an error naming `what`.
Result<Json> record_as_object(
    const Json& value, std::initializer_list<std::string_view> keys, std::string_view what);

} // namespace brx::issues_detail
