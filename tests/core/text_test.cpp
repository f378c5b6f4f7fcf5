#include "core/text.h"

#include <gtest/gtest.h>

namespace brx {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly)
{
    const std::pair<std::string, std::string> cases[] = {
        {"  a b \n", "a b"},
        {"\t\r\n\v\f", ""},
        {"\xC2\xA0x\xC2\xA0", "x"},                 // no-break space
        {"\xE3\x80\x80x\xE2\x80\xA8", "x"},         // ideographic space, line separator
        {"\xC2\x85x\xE2\x80\x8A", "x"},             // NEL, hair space
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"}, // zero-width space is not White_Space
        {"\xFF x \xFF", "\xFF x \xFF"},             // invalid bytes are kept
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(trim_whitespace(in), out) << in;
}

TEST(Text, LossyDecodingReplacesInvalidSequences)
{
    EXPECT_EQ(utf8_lossy("abc"), "abc");
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD"); // truncated sequence: one replacement
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // surrogate
    EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x8E\xB5"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
}

TEST(Text, CountsAndTakesScalarsWithoutSplittingCodePoints)
{
    const std::string s = "a\xC3\xA9\xF0\x9F\x8E\xB5z"; // a é 🎵 z
    EXPECT_EQ(count_scalars(s), 4u);
    EXPECT_EQ(take_scalars(s, 2), "a\xC3\xA9");
    EXPECT_EQ(take_scalars(s, 3), "a\xC3\xA9\xF0\x9F\x8E\xB5");
    EXPECT_EQ(take_scalars(s, 10), s);
    EXPECT_EQ(take_scalars(s, 0), "");
}

} // namespace
} // namespace brx
