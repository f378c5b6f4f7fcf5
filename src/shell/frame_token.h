// The token that the page hands the web UI in its frame's address (the query parameter
// "desktopToken") stays in the shell. Every address the shell hands to another program (the
// default browser through the opener, the clipboard through the context menu) passes through
// `without_frame_token` first and leaves without that parameter; nothing else of it changes.
//
// The address is split where the web view and the web UI's own URL parser split it: the query
// runs from the first "?" to the first "#", the fragment from there on. A parameter is taken out
// when its name reads "desktopToken" as the web UI's URLSearchParams reads names ("+" is a space,
// percent escapes decoded); both "&" and ";" end a parameter, so that no reading of the query
// finds the token in what is left. Pure and total: any text is an answer, nothing is refused.
#pragma once

#include <string>
#include <string_view>

namespace brx::shell {

inline constexpr std::string_view kFrameTokenParameter = "desktopToken";

// `uri` without its "desktopToken" query parameters, every other parameter kept in its order,
// spelling and separators; the "?" goes too when nothing else was in the query. An address
// without the parameter comes back unchanged.
std::string without_frame_token(std::string_view uri);

} // namespace brx::shell
