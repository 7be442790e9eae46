#include "base/text.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

using namespace kiv;

namespace {

struct Utf8Case {
    std::string_view bytes;
    bool valid;
    std::string_view lossy; // to_valid_utf8's answer
};

// One U+FFFD per maximal ill-formed subpart, as Unicode recommends.
const Utf8Case k_utf8_cases[] = {
    {"", true, ""},
    {"plain ascii", true, "plain ascii"},
    {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"}, // U+10FFFF
    {"a\x80"
     "b",
     false,
     "a\xEF\xBF\xBD"
     "b"},                                                           // stray continuation
    {"\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // one each
    {"\xC3", false, "\xEF\xBF\xBD"},                                 // truncated at the end
    {"\xE2\x82", false, "\xEF\xBF\xBD"},                             // truncated 3-byte
    {"\xE2\x82x", false, "\xEF\xBF\xBDx"},                           // cut by ASCII
    {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong '/'
    {"\xE0\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // overlong NUL
    {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate U+D800
    {"\xF4\x90\x80\x80", false,
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
    {"\xF0\x9F\x98", false, "\xEF\xBF\xBD"},              // truncated 4-byte
    {"\xFF"
     "a",
     false,
     "\xEF\xBF\xBD"
     "a"},
};

TEST(Text, Utf8ValidityAndLossyConversion) {
    for (const auto& c : k_utf8_cases) {
        const std::string shown = testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << shown;
        const std::string lossy = to_valid_utf8(c.bytes);
        EXPECT_EQ(lossy, c.lossy) << shown;
        EXPECT_TRUE(is_valid_utf8(lossy)) << shown;
    }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    const struct {
        std::string_view text;
        std::string_view trimmed;
    } cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  a b  ", "a b"},
        {"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x"}, // U+0085, U+00A0, U+3000
        {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ay\xE2\x80\xA8",
         "y"},                                          // U+1680, U+2000, U+200A, U+2028
        {"\xE2\x80\xA9\xE2\x80\xAFz\xE2\x81\x9F", "z"}, // U+2029, U+202F, U+205F
        {"\xE2\x80\x8B"
         "a\xE2\x80\x8B",
         "\xE2\x80\x8B"
         "a\xE2\x80\x8B"}, // U+200B is not White_Space
        {"\xEF\xBB\xBF"
         "a",
         "\xEF\xBB\xBF"
         "a"},              // nor is U+FEFF
        {" \x85 ", "\x85"}, // a lone 0x85 byte is no U+0085
        {"\xA0", "\xA0"},   // nor is a lone 0xA0 a U+00A0
        {" \xC2 ", "\xC2"}, // a truncated sequence stays
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed)
            << testing::PrintToString(std::string(c.text));
    }
}

TEST(Text, Utf16ConversionsHandleSurrogates) {
    EXPECT_EQ(utf16_to_utf8(u"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    const std::u16string lone_high = {u'a', char16_t(0xD83D), u'b'};
    const std::u16string lone_low = {char16_t(0xDE00)};
    const std::u16string reversed = {char16_t(0xDE00), char16_t(0xD83D)};
    for (const auto& bad : {lone_high, lone_low, reversed}) {
        EXPECT_FALSE(utf16_to_utf8(bad).has_value());
    }
    EXPECT_EQ(utf16_to_utf8_lossy(lone_high), "a\xEF\xBF\xBD"
                                              "b");
    EXPECT_EQ(utf16_to_utf8_lossy(reversed), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // Kept: each unpaired surrogate's own three bytes, which no check of UTF-8 lets pass; a
    // pair is its character as ever.
    EXPECT_EQ(utf16_to_utf8_keeping_unpaired(lone_high), "a\xED\xA0\xBD"
                                                         "b");
    EXPECT_EQ(utf16_to_utf8_keeping_unpaired(reversed), "\xED\xB8\x80\xED\xA0\xBD");
    EXPECT_EQ(utf16_to_utf8_keeping_unpaired(u"\U0001F600"), "\xF0\x9F\x98\x80");
    for (const auto& bad : {lone_high, lone_low, reversed}) {
        EXPECT_FALSE(is_valid_utf8(utf16_to_utf8_keeping_unpaired(bad)));
    }
    EXPECT_EQ(utf8_to_utf16("a\xF0\x9F\x98\x80"), u"a\U0001F600");
    EXPECT_EQ(utf8_to_utf16("a\xFF"), u"a\uFFFD");
}

} // namespace
