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
        {"a quote alone among plain bytes", "say \"hi\"", "say &quot;hi&quot;"},
        {"an apostrophe alone", "it's", "it&apos;s"},
        {"an ampersand alone", "R&D", "R&amp;D"},
        {"a less-than alone", "a<b", "a&lt;b"},
        {"a greater-than alone", "a>b", "a&gt;b"},
        {"DEL alone", "a\x7f" "b", "a\x7f" "b"},
        {"a control character alone", "a\x01" "b", "a?b"},
        {"a two-byte character alone", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"the plain neighbours of the entities", "!#%()*+,-./0189:;=?@AZ[\\]^_`az{|}~ ", "!#%()*+,-./0189:;=?@AZ[\\]^_`az{|}~ "},
    };
    for (const auto& row : rows) {
        char out[128];
        int n = cwmp_xmlEscape(row.text.c_str(), sizeof out, out);
        EXPECT_EQ(std::string(out), row.escaped) << row.name;
        EXPECT_EQ(n, static_cast<int>(row.escaped.size())) << row.name;
        EXPECT_EQ(cwmp_xmlEscapedLength(row.text.c_str()), row.escaped.size()) << row.name;
        // The one-pass escape copies runs of plain bytes whole: each row after runs of every length up to
        // 16, and before one, gives the same text, and its count the same length.
        const std::string pad = "InternetGatewayD";
        for (std::size_t before = 0; before < 16; ++before) {
            std::string text = pad.substr(0, before) + row.text + pad;
            std::string expected = pad.substr(0, before) + row.escaped + pad;
            char one[160];
            EXPECT_EQ(cwmp_xmlEscapeInto(text.c_str(), text.size(), sizeof one, one), static_cast<int>(expected.size()))
                << row.name << " after " << before;
            EXPECT_EQ(std::string(one), expected) << row.name << " after " << before;
            EXPECT_EQ(cwmp_xmlEscapedLengthWithin(text.c_str(), text.size(), sizeof one),
                      static_cast<int>(expected.size()))
                << row.name << " after " << before;
        }
    }
}

TEST(XmlEscape, NothingIsWrittenWhenItDoesNotFit)
{
    char out[8] = "unset";
    EXPECT_EQ(cwmp_xmlEscape("a&b", 7, out), -1) << "a&amp;b needs 8 bytes with its NUL";
    EXPECT_STREQ(out, "unset");
    EXPECT_EQ(cwmp_xmlEscape("a&b", 8, out), 7);
    EXPECT_STREQ(out, "a&amp;b");
    // The one-pass escape and its count refuse at the same size; nothing is written past the space.
    char small[9] = "xxxxxxxx";
    EXPECT_EQ(cwmp_xmlEscapeInto("a&b", 3, 7, small), -1);
    EXPECT_EQ(small[7], 'x');
    EXPECT_EQ(cwmp_xmlEscapedLengthWithin("a&b", 3, 7), -1);
    EXPECT_EQ(cwmp_xmlEscapeInto("a&b", 3, 8, small), 7);
    EXPECT_STREQ(small, "a&amp;b");
    EXPECT_EQ(cwmp_xmlEscapedLengthWithin("a&b", 3, 8), 7);
}
