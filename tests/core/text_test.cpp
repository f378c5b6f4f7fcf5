#include "core/text.h"

#include <array>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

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

// Two pages, the second unreadable: a text placed to end where it starts shows any read past
// its end as a fault, which the sanitizer may not see in a read of eight bytes that only
// partly crosses it.
class GuardedText {
public:
    GuardedText()
        : m_page(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)))
    {
        void* pages = ::mmap(nullptr, 2 * m_page, PROT_READ | PROT_WRITE,
            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED)
            return;
        m_pages = static_cast<char*>(pages);
        if (::mprotect(m_pages + m_page, m_page, PROT_NONE) != 0) {
            ::munmap(m_pages, 2 * m_page);
            m_pages = nullptr;
        }
    }
    ~GuardedText()
    {
        if (m_pages != nullptr)
            ::munmap(m_pages, 2 * m_page);
    }
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    bool ready() const { return m_pages != nullptr; }

    // `size` bytes for a text that ends right before the unreadable page.
    char* room(std::size_t size) { return m_pages + m_page - size; }

private:
    std::size_t m_page;
    char* m_pages = nullptr;
};

// The search that reads eight characters at once finds what the library's finds, from every
// position of texts of every length around its two reads, each text ending right before an
// unreadable page, among bytes that differ from ":" in one bit or by one.
TEST(Text, FindNearFindsWhatFindFinds)
{
    GuardedText guarded;
    ASSERT_TRUE(guarded.ready());
    // None of them is ":" (0x3a): 0xba, 0x1a and "z" differ in one bit, ";" and "9" by one.
    constexpr std::array<char, 10> kFiller
        = { 'a', 'b', '\xba', ';', '9', '\0', '/', ' ', '\x1a', 'z' };
    for (std::size_t size = 0; size <= 40; ++size) {
        for (std::size_t colon = 0; colon <= size; ++colon) {
            for (const std::size_t second : { 0u, 8u, 17u }) {
                char* bytes = guarded.room(size);
                for (std::size_t i = 0; i < size; ++i)
                    bytes[i] = kFiller[(i * 7 + size) % kFiller.size()];
                if (colon < size)
                    bytes[colon] = ':';
                if (second != 0 && colon + second < size)
                    bytes[colon + second] = ':';
                const std::string_view text(bytes, size);
                for (std::size_t from = 0; from <= size + 1; ++from)
                    ASSERT_EQ(find_near(text, ':', from), text.find(':', from))
                        << "size " << size << ", colon " << colon << ", from " << from;
            }
        }
    }
}

} // namespace
} // namespace brx
