// The one check of texts that go out in XML: RFC 3629 UTF-8 of XML 1.0 characters.
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

// Checks the UTF-8 validator and the scrubber against a table of accepted and refused texts. Each
// row is validated twice, once as a NUL-terminated string and once with an explicit length, and
// both verdicts must match. A copy is then scrubbed in place, must equal the expected text and
// must itself pass validation. The two checks after the loop show that the length form reads only
// the bytes it is given.
TEST(Utf8, OnlyTextXmlCanCarryPasses)
{
    struct {
        const char* fault; // what a wrong verdict would let through, or refuse
        std::string text;
        bool valid;
        const char* scrubbed;
    } rows[] = {
        {"plain ASCII refused", "home.lan", true, "home.lan"},
        {"two-byte character refused", "caf\xc3\xa9", true, "caf\xc3\xa9"},
        {"euro sign refused", "\xe2\x82\xac", true, "\xe2\x82\xac"},
        {"character past the BMP refused", "\xf0\x9d\x84\x9e", true, "\xf0\x9d\x84\x9e"},
        {"U+10FFFF refused", "\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
        {"U+FFFD refused", "\xef\xbf\xbd", true, "\xef\xbf\xbd"},
        {"tab, line feed, carriage return refused", "a\tb\nc\r", true, "a\tb\nc\r"},
        {"lone continuation byte", "a\x80z", false, "a?z"},
        {"byte 0xFF", "\xff", false, "?"},
        {"overlong slash", "\xc0\xaf", false, "??"},
        {"overlong three-byte NUL", "\xe0\x80\x80", false, "???"},
        {"surrogate U+D800", "\xed\xa0\x80", false, "???"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false, "????"},
        {"five-byte form", "\xf8\x88\x80\x80\x80", false, "?????"},
        {"non-character U+FFFE", "\xef\xbf\xbe", false, "???"},
        {"non-character U+FFFF", "x\xef\xbf\xbfy", false, "x???y"},
        {"control character", "a\x01", false, "a?"},
        {"escape character", "\x1b[0m", false, "?[0m"},
        {"sequence cut by the end", "ok\xe2\x82", false, "ok??"},
        {"sequence cut by ASCII", "\xe2\x82x", false, "??x"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(utf8_isXmlText(row.text.c_str()), row.valid) << row.fault;
        EXPECT_EQ(utf8_isXmlText(row.text.data(), row.text.size()), row.valid) << row.fault;
        // The scrubber writes in place, so it gets a writable copy and the row's own text stays
        // intact for the messages.
        std::string copy = row.text;
        utf8_scrub(copy.data());
        EXPECT_EQ(copy, row.scrubbed) << row.fault;
        // A scrubbed text that still failed would mean the scrubber missed a case the validator
        // refuses.
        EXPECT_TRUE(utf8_isXmlText(copy.c_str())) << row.fault << ": scrubbed text still broken";
    }
    // The length bounds the check: a valid prefix passes, whatever follows it.
    EXPECT_TRUE(utf8_isXmlText("ok\xff", 2));
    // Two of the euro sign's three bytes: a sequence cut by the length is refused, just as one cut
    // by the end of the string is.
    EXPECT_FALSE(utf8_isXmlText("\xe2\x82\xac", 2)) << "a character cut by the length";
}
