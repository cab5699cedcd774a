// Text put into XML: entities, and the bytes XML cannot carry at all.
#include "xml.h"

#include <gtest/gtest.h>

#include <string>

TEST(XmlEscape, EveryCharacterOfTheOutputIsOneXmlMayCarry)
{
    struct {
        const char* name;
        std::string text;
        std::string escaped;
    } rows[] = {
        {"the five entities", "a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
        {"tab, line feed and carriage return stay", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"a control character in a parameter name", "I\x0eGD.X", "I?GD.X"},
        {"escape and DEL", "\x1b[0m\x7f", "?[0m\x7f"},
        {"UTF-8 of two, three and four bytes stays", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"a Latin-1 byte", "caf\xe9", "caf?"},
        {"a sequence cut by the end", "ab\xe2\x82", "ab??"},
        {"a continuation byte alone", "\x80x", "?x"},
        {"an overlong '<'", "\xc0\xbc", "??"},
        {"a surrogate", "\xed\xa0\x80", "???"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "????"},
        {"U+FFFE and U+FFFF", "\xef\xbf\xbe\xef\xbf\xbf", "??????"},
    };
    for (const auto& row : rows) {
        char out[128];
        int n = cwmp_xmlEscape(row.text.c_str(), sizeof out, out);
        EXPECT_EQ(std::string(out), row.escaped) << row.name;
        EXPECT_EQ(n, static_cast<int>(row.escaped.size())) << row.name;
        EXPECT_EQ(cwmp_xmlEscapedLength(row.text.c_str()), row.escaped.size()) << row.name;
    }
}

TEST(XmlEscape, NothingIsWrittenWhenItDoesNotFit)
{
    char out[8] = "unset";
    EXPECT_EQ(cwmp_xmlEscape("a&b", 7, out), -1) << "a&amp;b needs 8 bytes with its NUL";
    EXPECT_STREQ(out, "unset");
    EXPECT_EQ(cwmp_xmlEscape("a&b", 8, out), 7);
    EXPECT_STREQ(out, "a&amp;b");
}
