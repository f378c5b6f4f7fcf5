#include "shell/frame_token.h"

#include <glib.h>

namespace brx::shell {

namespace {

    // Whether a parameter ("name", "name=value") is the token by its name, read as the web UI
    // reads it: a "+" is a space, which no letter of the name is; an escape that does not decode
    // stays as written, so a name with one keeps its "%" and is never the token.
    bool names_frame_token(std::string_view parameter)
    {
        const std::string_view name = parameter.substr(0, parameter.find('='));
        if (name.find('+') != std::string_view::npos)
            return false;
        char* decoded = g_uri_unescape_segment(name.data(), name.data() + name.size(), nullptr);
        const bool is_token = decoded && kFrameTokenParameter == decoded;
        g_free(decoded);
        return is_token;
    }

} // namespace

std::string without_frame_token(std::string_view uri)
{
    const std::string_view before_fragment = uri.substr(0, uri.find('#'));
    const std::size_t query_at = before_fragment.find('?');
    if (query_at == std::string_view::npos)
        return std::string(uri);
    const std::string_view query = before_fragment.substr(query_at + 1);
    // Each kept parameter keeps the separator written before it, except the first one kept.
    std::string kept;
    bool removed = false;
    bool first = true;
    for (std::size_t start = 0; start <= query.size();) {
        std::size_t end = query.find_first_of("&;", start);
        if (end == std::string_view::npos)
            end = query.size();
        const std::string_view parameter = query.substr(start, end - start);
        if (names_frame_token(parameter)) {
            removed = true;
        } else {
            if (!first)
                kept += query[start - 1];
            kept += parameter;
            first = false;
        }
        start = end + 1;
    }
    if (!removed)
        return std::string(uri);
    std::string stripped(uri.substr(0, query_at));
    if (!kept.empty())
        stripped += "?" + kept;
    stripped += uri.substr(before_fragment.size());
    return stripped;
}

} // namespace brx::shell
