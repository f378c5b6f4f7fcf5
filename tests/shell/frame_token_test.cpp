#include "core/fs.h"
#include "shell/frame_token.h"
#include "shell/opener_facility.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace brx::shell {
namespace {

    // Where the parameter stands, how it is spelled and what surrounds it; every other parameter,
    // its order, spelling and separator, and the fragment leave as they came.
    TEST(FrameToken, AddressesLeaveWithoutTheTokenAndWithEverythingElse)
    {
        struct Case {
            const char* in;
            const char* out;
        };
        const Case cases[] = {
            // The frame's own address, as the page builds it, and the parameter's places.
            { "http://127.0.0.1:3001/?desktop=1&desktopToken=0b6f1c1e-5d2a",
                "http://127.0.0.1:3001/?desktop=1" },
            { "http://127.0.0.1:3001/jam?desktopToken=T&a=1&b=%2F",
                "http://127.0.0.1:3001/jam?a=1&b=%2F" },
            { "http://127.0.0.1:3001/?a=1&desktopToken=T&b=2", "http://127.0.0.1:3001/?a=1&b=2" },
            { "http://127.0.0.1:3001/?desktopToken=T", "http://127.0.0.1:3001/" },
            { "http://127.0.0.1:3001/?desktopToken", "http://127.0.0.1:3001/" },
            { "http://127.0.0.1:3001/?desktopToken=", "http://127.0.0.1:3001/" },
            // Repeated, and all of it.
            { "http://h/?desktopToken=T&a=1&desktopToken=U", "http://h/?a=1" },
            { "http://h/?desktopToken=T&desktopToken=U", "http://h/" },
            // ";" ends a parameter too; the separators between those kept stay as written.
            { "http://h/?a=1;desktopToken=T;b=2", "http://h/?a=1;b=2" },
            { "http://h/?a=1;desktopToken=T&b=2", "http://h/?a=1&b=2" },
            { "http://h/?desktopToken=T;a=1&b=2", "http://h/?a=1&b=2" },
            { "http://h/?a=1&desktopToken=T;", "http://h/?a=1;" },
            // The name as the web UI's URLSearchParams reads it: escapes decoded, any case of hex.
            { "http://h/?desktop%54oken=T&a=1", "http://h/?a=1" },
            { "http://h/?%64%65%73%6b%74%6f%70%54%6F%6B%65%6E=T", "http://h/" },
            // Names that read otherwise stay: "+" is a space, an escape that does not decode stays
            // as written, a longer or differently cased name is another parameter.
            { "http://h/?desktop+Token=T", "http://h/?desktop+Token=T" },
            { "http://h/?desktopToken+=T", "http://h/?desktopToken+=T" },
            { "http://h/?desktop%5token=T", "http://h/?desktop%5token=T" },
            { "http://h/?desktopTokenX=T&xdesktopToken=T",
                "http://h/?desktopTokenX=T&xdesktopToken=T" },
            { "http://h/?DesktopToken=T", "http://h/?DesktopToken=T" },
            { "http://h/?a=desktopToken&b=x%3DdesktopToken%26desktopToken%3DT",
                "http://h/?a=desktopToken&b=x%3DdesktopToken%26desktopToken%3DT" },
            // The fragment ends the query and leaves as it came, a "?" in it included.
            { "http://h/p?desktopToken=T#part", "http://h/p#part" },
            { "http://h/p?a=1&desktopToken=T#x?desktopToken=U&y",
                "http://h/p?a=1#x?desktopToken=U&y" },
            { "http://h/p#?desktopToken=T", "http://h/p#?desktopToken=T" },
            { "http://h/p?a=1#", "http://h/p?a=1#" },
            { "http://h/p?desktopToken=T#", "http://h/p#" },
            // No query, an empty one, empty parameters kept as they stand.
            { "http://h/p", "http://h/p" },
            { "http://h/p?", "http://h/p?" },
            { "http://h/p?a=1&&desktopToken=T&b", "http://h/p?a=1&&b" },
            // Addresses that a stricter parser refuses but the web view and the browser take.
            { "http://h/?p=100%&desktopToken=T&q={x}|y", "http://h/?p=100%&q={x}|y" },
            { "http://[::1]:8080/?desktopToken=T&u=%E2%9C%93", "http://[::1]:8080/?u=%E2%9C%93" },
            // Addresses of other places and schemes are held to the same rule; without the
            // parameter they are left exactly as they are.
            { "https://example.com/docs?q=a+b&lang=en#top",
                "https://example.com/docs?q=a+b&lang=en#top" },
            { "https://example.com/?desktopToken=T&q=1", "https://example.com/?q=1" },
            { "mailto:help@example.com?subject=Hi&desktopToken=T",
                "mailto:help@example.com?subject=Hi" },
            { "", "" },
            { "not an address ?desktopToken=T", "not an address " },
        };
        for (const Case& c : cases)
            EXPECT_EQ(without_frame_token(c.in), c.out) << c.in;
    }

    // The opener is the one door to the default browser, whoever asks (the page's own calls, the
    // menu's Open in Browser, the web view): what reaches the desktop's tool has no token, and an
    // address without one reaches it unchanged.
    TEST(FrameToken, TheOpenerHandsTheDefaultBrowserNoToken)
    {
        test::TempDir tools("brx-opener-tools");
        const auto calls = tools / "calls";
        tools.write("gio", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$OPENER_CALLS\"\n");
        std::filesystem::permissions(tools / "gio", std::filesystem::perms::owner_all);
        test::ScopedEnv path { "PATH", tools.path().string() };
        test::ScopedEnv log { "OPENER_CALLS", calls.string() };
        for (const char* url : { "http://127.0.0.1:3001/?desktop=1&desktopToken=T&x=%2F#f",
                 "https://example.com/docs?q=a+b" }) {
            auto opened = opener_command("plugin:opener|open_url", Json { { "url", url } });
            ASSERT_TRUE(opened && *opened) << url;
        }
        ASSERT_TRUE(open_with_default_handler("mailto:help@example.com?desktop%54oken=T"));
        EXPECT_EQ(read_file(calls).value_or(""),
            "open http://127.0.0.1:3001/?desktop=1&x=%2F#f\n"
            "open https://example.com/docs?q=a+b\n"
            "open mailto:help@example.com\n");
    }

} // namespace
} // namespace brx::shell
