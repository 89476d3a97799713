// SPDX-License-Identifier: GPL-2.0-or-later
// The JSON writer's escaping, its refusal of a document that does not fit,
// and the reader the history is read back with.
#include <gtest/gtest.h>

#include <string>

#include "libfw.h"

namespace {

// Writes one value with no key into a fresh document; a null text comes out as JSON null.
std::string as_json_string(const char *text)
{
    json_doc j;
    json_init(&j);
    json_string(&j, nullptr, text);
    return j.text;
}

TEST(Json, StringEscapes)
{
    struct {
        const char *text;
        const char *json;
    } cases[] = {
        {"plain 1.0.0", "\"plain 1.0.0\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\t\n\x01\x1f\x7f", "\"\\u0009\\u000a\\u0001\\u001f\\u007f\""},
        // Valid UTF-8 as it is: two, three and four bytes.
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        // Not UTF-8: a stray byte each, overlong forms, a surrogate, beyond
        // U+10FFFF, a sequence cut short (at the end too).
        {"\xff\xfe", "\"\\ufffd\\ufffd\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"\xe2\x82(", "\"\\ufffd\\ufffd(\""},
        {"a\xe2\x82", "\"a\\ufffd\\ufffd\""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(as_json_string(c.text), c.json) << c.text;
        // What the writer makes, the reader takes.
        std::string object = std::string("{\"k\":") + c.json + "}";
        EXPECT_TRUE(json_valid_object(object.c_str())) << object;
    }
    EXPECT_EQ(as_json_string(nullptr), "null");
}

// A null key writes a bare value, as array elements and the top level need. Commas go between
// members unasked, json_raw inserts its text as it is, and depth is back to 0 once every open is
// ended.
TEST(Json, NestedDocument)
{
    json_doc j;
    json_init(&j);
    json_object(&j, nullptr);
    json_int(&j, "n", -3);
    json_array(&j, "a");
    json_bool(&j, nullptr, true);
    json_object(&j, nullptr);
    json_null(&j, "x");
    json_end_object(&j);
    json_end_array(&j);
    json_raw(&j, "r", "{\"y\":1}");
    json_end_object(&j);
    EXPECT_EQ(std::string(j.text), "{\"n\":-3,\"a\":[true,{\"x\":null}],\"r\":{\"y\":1}}");
    EXPECT_FALSE(j.overflow);
    EXPECT_EQ(j.depth, 0);
}

TEST(Json, DocumentThatDoesNotFitIsRefusedWhole)
{
    static json_doc j;
    json_init(&j);
    json_array(&j, nullptr);
    std::string chunk(1000, 'x');
    for (int i = 0; i < 20; i++)
        json_string(&j, nullptr, chunk.c_str());
    json_end_array(&j);
    // Twenty strings of 1000 bytes overflow the document, so json_emit prints a fixed error object
    // instead of any part of it.
    EXPECT_TRUE(j.overflow);
    testing::internal::CaptureStdout();
    json_emit(&j);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "{\"error\":\"the report does not fit its buffer\"}\n");
}

// One object with whitespace around it is valid. Trailing text, a missing colon, a leading zero, a
// raw control byte, a bad or short escape, a trailing comma, a top-level array, empty text and a
// misspelt literal are all refused.
TEST(Json, ReaderTakesOneObjectOnly)
{
    struct {
        const char *text;
        bool valid;
    } cases[] = {
        {"{}", true},
        {" {\"a\": [1, -2.5e+3, \"s\\u00e9\", null, true, false, {}]} ", true},
        {"{\"a\":1}x", false},
        {"{\"a\":1", false},
        {"{\"a\" 1}", false},
        {"{\"a\":01}", false},
        {"{\"a\":\"\x01\"}", false},
        {"{\"a\":\"\\x\"}", false},
        {"{\"a\":\"\\u12\"}", false},
        {"{\"a\":[1,]}", false},
        {"[1]", false},
        {"", false},
        {"{\"a\":nul}", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(json_valid_object(c.text), c.valid) << c.text;
    // Nesting deeper than the reader goes is refused, not followed.
    std::string deep = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_FALSE(json_valid_object(deep.c_str()));
}

// Only members of the outer object count, so the device inside stages is passed over. A value
// comes back as its raw text, quotes and brackets included, and a key must match whole, so dev
// finds nothing.
TEST(Json, MemberOfTheTopLevelOnly)
{
    const char *line = "{\"stages\":[{\"device\":9}],\"device\":3,\"bus\":\"01:00.0\"}";
    const char *v;
    size_t n;
    ASSERT_TRUE(json_member(line, "device", &v, &n));
    EXPECT_EQ(std::string(v, n), "3");
    ASSERT_TRUE(json_member(line, "bus", &v, &n));
    EXPECT_EQ(std::string(v, n), "\"01:00.0\"");
    ASSERT_TRUE(json_member(line, "stages", &v, &n));
    EXPECT_EQ(std::string(v, n), "[{\"device\":9}]");
    EXPECT_FALSE(json_member(line, "dev", &v, &n));
    EXPECT_FALSE(json_member(line, "missing", &v, &n));
}

// Quote, backslash and newline are escaped, and a control or invalid byte becomes the UTF-8 form
// of U+FFFD. size counts the terminator, so size 4 leaves room for 3 bytes. An escaped quote after
// ab would need 4 and a three-byte character after a would need 4, so each label stops before it.
TEST(Json, MetricLabel)
{
    struct {
        const char *text;
        size_t size;
        const char *label;
    } cases[] = {
        {"1.0.0", 64, "1.0.0"},
        {"a\"b\\c\nd", 64, "a\\\"b\\\\c\\nd"},
        {"\x01\xff\xe2\x82\xac", 64, "\xef\xbf\xbd\xef\xbf\xbd\xe2\x82\xac"},
        // Cut short at a character's end, never inside an escape.
        {"ab\"c", 4, "ab"},
        {"a\xe2\x82\xac", 4, "a"},
    };
    for (const auto &c : cases) {
        char out[64];
        metric_label(out, c.size, c.text);
        EXPECT_EQ(std::string(out), c.label) << c.text;
    }
}

}  // namespace
