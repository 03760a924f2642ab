// Format-text and item-size checks of the module's array views.
#include "binding/buffer_format.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using quarn::check_buffer_format;
using quarn::check_item_size;
using quarn::ElementType;
using quarn::type_info_double;
using quarn::type_info_int;

// References to the module's own records, so the tables below can store &dbl and &int32 and the
// checker gets the same objects the module uses.
const ElementType &dbl = type_info_double;
const ElementType &int32 = type_info_int;

// Carries a verdict of the checker or a finding of check() itself. "message written on success"
// comes with ok set to true and "message not terminated" with ok set to false, so a test must look
// at both fields.
struct Outcome {
    bool ok;
    std::string message;
};

// Runs the checker on a copy of the text in a buffer of exactly its length,
// so that a sanitizer build catches any read past the NUL.  The message
// buffer starts filled with a marker: on success it must be left alone.
Outcome check(const std::string &format, const ElementType &type)
{
    // One byte more than the text, for the NUL that c_str() supplies. A std::string's own storage
    // may be larger than its text and would hide a read past the end.
    std::unique_ptr<char[]> text(new char[format.size() + 1]);
    std::memcpy(text.get(), format.c_str(), format.size() + 1);
    char message[256];
    std::memset(message, '#', sizeof message);
    const bool ok = check_buffer_format(text.get(), type, message, sizeof message);
    if (ok) {
        // The whole buffer is scanned, not just its first byte, so a stray write further along is
        // found too.
        for (char c : message)
            if (c != '#')
                return {true, "message written on success"};
        return {true, ""};
    }
    // The terminator has to be found before the array is turned into a std::string, because that
    // conversion reads on until it meets a NUL.
    const void *nul = std::memchr(message, '\0', sizeof message);
    if (nul == nullptr)
        return {false, "message not terminated"};
    return {false, message};
}

// One row of a table: a text, the record it is checked against and the exact message expected. A
// rejection with an empty message cannot be written as a row, since empty stands for acceptance.
struct Case {
    const char *format;
    const ElementType *type;
    // An owning string rather than a pointer, because mismatch_double() returns a temporary that
    // would be gone before the table is read.
    std::string message;  // empty: accepted
};

void expect_cases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        // The expectations below sit on the same lines for each row, so only this trace tells
        // which format and type failed.
        SCOPED_TRACE(std::string("format \"") + c.format + "\" against " + c.type->name);
        const Outcome out = check(c.format, *c.type);
        if (c.message.empty()) {
            EXPECT_TRUE(out.ok) << out.message;
            // Not redundant with the line above: check() reports a touched message buffer with ok
            // still true, and only the text gives it away.
            EXPECT_EQ(out.message, "");
        } else {
            EXPECT_FALSE(out.ok);
            EXPECT_EQ(out.message, c.message);
        }
    }
}

// Makes accepted rows readable in the tables; expect_cases() tests for the empty string, so the
// value must stay empty.
const char *const accepted = "";

// The caller supplies the quotes around a C type name, because "end", "a string" and "Python
// object" appear in the messages without them.
std::string mismatch_double(const char *found)
{
    return std::string("Buffer dtype mismatch, expected 'double' but got ") + found;
}

// One item of the right kind and size at offset 0 is enough, whatever surrounds it: spaces, line
// ends, names between colons, padding behind it, struct braces or an empty sub-array group. A
// count may have leading zeros, so "01d" is one item, and "0xd" pads by nothing, which leaves the
// item at offset 0. "=l" fits 'int' because the standard size of 'l' is 4 bytes.
TEST(BufferFormat, AcceptsExactlyOneElementInItsSurroundings)
{
    expect_cases({
        {"d", &dbl, accepted},
        {"@d", &dbl, accepted},
        {"^d", &dbl, accepted},
        {"=d", &dbl, accepted},
        {"<d", &dbl, accepted},
        {"1d", &dbl, accepted},
        {"01d", &dbl, accepted},
        {" d\r\n", &dbl, accepted},
        {":value:d", &dbl, accepted},
        {"d:trailing name:", &dbl, accepted},
        {"::d", &dbl, accepted},
        {"dx", &dbl, accepted},
        {"d3x", &dbl, accepted},
        {"0xd", &dbl, accepted},
        {"T{d}", &dbl, accepted},
        {"T{:x:d}xx", &dbl, accepted},
        {"T{T{^d}}", &dbl, accepted},
        {"1T{d}", &dbl, accepted},
        {"()d", &dbl, accepted},
        {"( )d", &dbl, accepted},
        {"d()", &dbl, accepted},
        {"i", &int32, accepted},
        {"<i", &int32, accepted},
        {"^i", &int32, accepted},
        {"=l", &int32, accepted},
        {"<l", &int32, accepted},
        {"T{i}x", &int32, accepted},
    });
}

// An item matches by kind and size together, not by its letter. "q" has the 8 bytes of a double
// but is an integer, and "=L" has the 4 bytes of an int but is unsigned. "^l" keeps the native
// size of 'long' and only drops the alignment, so it fails against 'int' where "=l" passes. Text
// that holds no item at all is reported as "end".
TEST(BufferFormat, WrongKindOrSizeNamesTheRecordAndTheItem)
{
    expect_cases({
        {"f", &dbl, mismatch_double("'float'")},
        {"Zd", &dbl, mismatch_double("'complex double'")},
        {"Zf", &dbl, mismatch_double("'complex float'")},  // size 8, kind complex
        {"Zg", &dbl, mismatch_double("'complex long double'")},
        {"g", &dbl, mismatch_double("'long double'")},
        {"=g", &dbl, mismatch_double("'long double'")},  // no standard size
        {"q", &dbl, mismatch_double("'long long'")},     // size 8, kind integer
        {"Q", &dbl, mismatch_double("'unsigned long long'")},
        {"O", &dbl, mismatch_double("Python object")},
        {"s", &dbl, mismatch_double("a string")},
        {"p", &dbl, mismatch_double("a string")},
        {"c", &dbl, mismatch_double("'char'")},
        {"b", &dbl, mismatch_double("'signed char'")},
        {"B", &dbl, mismatch_double("'unsigned char'")},
        {"h", &dbl, mismatch_double("'short'")},
        {"H", &dbl, mismatch_double("'unsigned short'")},
        {"L", &dbl, mismatch_double("'unsigned long'")},
        {"", &dbl, mismatch_double("end")},
        {" :name: x", &dbl, mismatch_double("end")},
        {"fd", &dbl, mismatch_double("'float'")},  // the first run decides
        {"l", &int32, "Buffer dtype mismatch, expected 'int' but got 'long'"},
        {"^l", &int32, "Buffer dtype mismatch, expected 'int' but got 'long'"},
        {"q", &int32, "Buffer dtype mismatch, expected 'int' but got 'long long'"},
        {"=q", &int32, "Buffer dtype mismatch, expected 'int' but got 'long long'"},
        {"I", &int32, "Buffer dtype mismatch, expected 'int' but got 'unsigned int'"},
        {"=L", &int32, "Buffer dtype mismatch, expected 'int' but got 'unsigned long'"},
        {"f", &int32, "Buffer dtype mismatch, expected 'int' but got 'float'"},
        {"d", &int32, "Buffer dtype mismatch, expected 'int' but got 'double'"},
        {"", &int32, "Buffer dtype mismatch, expected 'int' but got end"},
    });
}

// Once the record's single element is matched, a further item has nothing left to match, hence
// "expected end". Consecutive items of one type form a run whose counts are added: "0dd" gives 0 +
// 1 = 1 and passes, while "dd" gives 2 and fails. 4294967297 is 2^32 + 1 and would become 1 if the
// count were cut to 32 bits.
TEST(BufferFormat, RunsMustHoldExactlyOneItemAndNothingMayFollow)
{
    const char *end_double = "Buffer dtype mismatch, expected end but got 'double'";
    expect_cases({
        {"2d", &dbl, end_double},
        {"dd", &dbl, end_double},
        {"d d", &dbl, end_double},
        {"d:name:d", &dbl, end_double},
        {"0d", &dbl, end_double},  // a run of no item
        {"0dd", &dbl, accepted},   // counts of one run add up
        {"4294967296d", &dbl, end_double},
        {"4294967297d", &dbl, end_double},  // no wrap to a count of 1
        {"d=d", &dbl, end_double},          // a new run under another pack mode
        {"dxd", &dbl, end_double},
        {"d()d", &dbl, end_double},
        {"di", &dbl, "Buffer dtype mismatch, expected end but got 'int'"},
        {"T{di}", &dbl, "Buffer dtype mismatch, expected end but got 'int'"},
        {"T{d}T{d}", &dbl, end_double},
        {"T{d}Zd", &dbl, "Buffer dtype mismatch, expected end but got 'complex double'"},
        {"dO", &dbl, "Buffer dtype mismatch, expected end but got Python object"},
        {"ii", &int32, "Buffer dtype mismatch, expected end but got 'int'"},
        {"i=l", &int32, "Buffer dtype mismatch, expected end but got 'long'"},
    });
}

// Padding moves the offset, and a natively aligned item then moves it up to a multiple of its
// alignment. "xd" goes from 1 to 8 and "9xd" from 9 to 16, whereas after '^', '=' or '<' the
// offsets stay 1 and 9. The mode in force at the item counts, not the one at the padding: "@x^d"
// stays at 1 and "x@d" goes to 8.
TEST(BufferFormat, TheElementMustStartAtOffsetZero)
{
    const char *at_1 = "Buffer dtype mismatch; next field is at offset 1 but 0 expected";
    const char *at_4 = "Buffer dtype mismatch; next field is at offset 4 but 0 expected";
    const char *at_8 = "Buffer dtype mismatch; next field is at offset 8 but 0 expected";
    expect_cases({
        {"xd", &dbl, at_8},  // native alignment of 'd'
        {"^xd", &dbl, at_1},
        {"=xd", &dbl, at_1},
        {"<xd", &dbl, at_1},
        {"x@d", &dbl, at_8},  // the run's own pack mode decides the alignment
        {"@x^d", &dbl, at_1},
        {"9xd", &dbl,
         "Buffer dtype mismatch; next field is at offset 16 but 0 expected"},
        {"^9xd", &dbl,
         "Buffer dtype mismatch; next field is at offset 9 but 0 expected"},
        {"xZf", &dbl, mismatch_double("'complex float'")},  // kind before offset
        {"xi", &int32, at_4},
        {"^xi", &int32, at_1},
        {"T{x}i", &int32, at_4},
        {"3T{x}^i", &int32,
         "Buffer dtype mismatch; next field is at offset 3 but 0 expected"},
    });
}

// A count before a group repeats its contents, so "2T{d}" fails just as "dd" does, and a count of
// 0 removes them, so "0T{d}" holds no item. Skipping a group still has to pair braces and step
// over names: the '}' between the colons of "0T{q:}:T{f}}d" closes nothing. In "T{^2x}2T{x}i" the
// padding adds up to 2 + 2 = 4, and the '^' set inside the first group still applies to the 'i'.
TEST(BufferFormat, StructGroupsStandForTheirContentsRepeated)
{
    const char *end_double = "Buffer dtype mismatch, expected end but got 'double'";
    expect_cases({
        {"2T{d}", &dbl, end_double},
        {"T{d}d", &dbl, end_double},
        {"2T{dx}", &dbl, end_double},
        {"0T{d}", &dbl, mismatch_double("end")},
        {"0T{d}d", &dbl, accepted},
        {"0T{q:}:T{f}}d", &dbl, accepted},  // names and nesting skipped too
        {"0T{T{}d", &dbl, "Unexpected end of format string, expected '}'"},
        {"2T{i}", &int32, "Buffer dtype mismatch, expected end but got 'int'"},
        {"T{T{i}T{}}", &int32, accepted},
        {"T{=}l", &int32, accepted},  // pack modes carry out of a group
        {"T{^2x}2T{x}i", &int32,
         "Buffer dtype mismatch; next field is at offset 4 but 0 expected"},
    });
}

// A record here is a scalar, so a group that lists dimensions is rejected with their number. A
// comma at the end adds none: "(2, 3,)" counts 2. A count in front of a group is refused even when
// it is 1 and the group is empty. Where the text stops inside a group, the missing ')' is
// reported, even after a number too long for 64 bits.
TEST(BufferFormat, SubArrayGroupsMustBeEmpty)
{
    expect_cases({
        {"(2)d", &dbl, "Expected 0 dimension(s), got 1"},
        {"( 2 )d", &dbl, "Expected 0 dimension(s), got 1"},
        {"(2,3)d", &dbl, "Expected 0 dimension(s), got 2"},
        {"(2, 3,)d", &dbl, "Expected 0 dimension(s), got 2"},
        {"2(2)d", &dbl, "Cannot handle repeated arrays in format string"},
        {"1()d", &dbl, "Cannot handle repeated arrays in format string"},
        {"(2;3)d", &dbl, "Expected a comma in format string, got ';'"},
        {"(2 3)d", &dbl, "Expected a comma in format string, got '3'"},
        {"(d)", &dbl,
         "Does not understand character buffer dtype format string ('d')"},
        {"d(", &dbl, "Unexpected end of format string, expected ')'"},
        {"d(2", &dbl, "Unexpected end of format string, expected ')'"},
        {"d(2,", &dbl, "Unexpected end of format string, expected ')'"},
        {"d(99999999999999999999999", &dbl,
         "Unexpected end of format string, expected ')'"},
        {"f()", &dbl, mismatch_double("'float'")},  // the group ends the run
    });
}

// These errors are raised while the text is read, so they win over a mismatch that is still
// pending: "f!" complains about byte order and not about 'float'. 'Z' is understood only before
// 'f', 'd' or 'g', and 'T' only directly before '{'. A tab is refused although space, carriage
// return and line feed are skipped.
TEST(BufferFormat, CharactersOutsideTheVocabulary)
{
    const char *big_endian = "Big-endian buffer not supported on little-endian compiler";
    const char *z = "Unexpected format string character: 'Z'";
    const char *t = "Buffer acquisition: Expected '{' after 'T'";
    expect_cases({
        {">d", &dbl, big_endian},
        {"!d", &dbl, big_endian},
        {"d>", &dbl, big_endian},
        {"f!", &dbl, big_endian},  // raised where it stands, before the run ends
        {"Zi", &dbl, z},
        {"Z", &dbl, z},
        {"dZ", &dbl, z},
        {"T", &dbl, t},
        {"Td", &dbl, t},
        {"dT", &dbl, t},
        {"y", &dbl, "Does not understand character buffer dtype format string ('y')"},
        {"\td", &dbl, "Does not understand character buffer dtype format string ('\t')"},
        {"d{", &dbl, "Does not understand character buffer dtype format string ('{')"},
        {"d)", &dbl, "Does not understand character buffer dtype format string (')')"},
        {"dy", &dbl, "Does not understand character buffer dtype format string ('y')"},
    });
}

// Texts that no PEP 3118 exporter writes: each ends with a defined error.
TEST(BufferFormat, MalformedTextsEndWithAnError)
{
    // In "T{:}:d" the brace belongs to the name between the colons, so the group stays open and
    // its '}' is reported missing. In "2 d" the space does not separate the count from the item,
    // so the text means two doubles.
    expect_cases({
        {":name", &dbl, "Unexpected end of format string, expected ':'"},
        {"d:", &dbl, "Unexpected end of format string, expected ':'"},
        {"T{d", &dbl, "Unexpected end of format string, expected '}'"},
        {"T{:}:d", &dbl, "Unexpected end of format string, expected '}'"},
        {"d}", &dbl, "Does not understand character buffer dtype format string ('}')"},
        {"T{d}}", &dbl, "Does not understand character buffer dtype format string ('}')"},
        // A count that counts nothing is dropped.
        {"d2", &dbl, accepted},
        {"T{d2}", &dbl, accepted},
        {"2 d", &dbl, "Buffer dtype mismatch, expected end but got 'double'"},
    });
}

// A count may be far larger than could be worked through pass by pass, so the result must come
// from a few passes and arithmetic. Offsets stop at 2^63 - 1 = 9223372036854775807 instead of
// wrapping, and aligning such an offset must not push it over either. The products 2000000000 and
// 10^18 are multiples of 8, so aligning the 'd' leaves them as they are.
TEST(BufferFormat, HugeCountsSaturateAndEndQuickly)
{
    const char *end_double = "Buffer dtype mismatch, expected end but got 'double'";
    const char *saturated =
        "Buffer dtype mismatch; next field is at offset 9223372036854775807 but 0 expected";
    expect_cases({
        {"1000000000T{d}", &dbl, end_double},
        {"99999999999999999999T{d}", &dbl, end_double},
        {"d1000000000T{x}", &dbl, accepted},
        {"1000000000T{^}d", &dbl, accepted},
        {"1000000000T{2x}d", &dbl,
         "Buffer dtype mismatch; next field is at offset 2000000000 but 0 expected"},
        {"1000000000T{1000000000T{x}}d", &dbl,
         "Buffer dtype mismatch; next field is at offset 1000000000000000000 but 0 expected"},
        {"1000000000T{=1000000000T{x^}}d", &dbl,
         "Buffer dtype mismatch; next field is at offset 1000000000000000000 but 0 expected"},
        {"99999999999999999999999xd", &dbl, saturated},
        {"^99999999999999999999999x1000T{99999999999999999999x}d", &dbl, saturated},
        {"1000000000T{dx}", &dbl, end_double},
        {"1000000000T{xd}", &dbl,
         "Buffer dtype mismatch; next field is at offset 8 but 0 expected"},
        {"1000000000T{d=}", &dbl, end_double},
        // Every pass reads its first 'd' under the mode the previous pass
        // left, so the second pass ends the run before the 'y' is reached.
        {"dd1000000000T{d=}y", &dbl, end_double},
    });
}

// Wraps inner in depth pairs of open and close: nested(2, "T{", "d", "}") gives "T{T{d}}".
std::string nested(std::size_t depth, const std::string &open, const std::string &inner,
                   const std::string &close)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

TEST(BufferFormat, StructNestingIsBounded)
{
    // Both sides of the bound are tested: 64 open groups are accepted and the 65th is refused.
    EXPECT_TRUE(check(nested(64, "T{", "d", "}"), dbl).ok);
    const Outcome deep = check(nested(65, "T{", "d", "}"), dbl);
    EXPECT_FALSE(deep.ok);
    EXPECT_EQ(deep.message, "Buffer acquisition: struct groups nested more than 64 deep");
    // Groups repeated 0 times are skipped, not opened.
    EXPECT_TRUE(check(nested(200, "0T{", "q", "}") + "d", dbl).ok);
}

// Each level changes the pack mode, so every pass of a group differs from
// the previous one in the mode; reading every level twice per pass of its
// parent would take 2^64 passes.
TEST(BufferFormat, DeeplyNestedRepeatedGroupsEndQuickly)
{
    // The padding would be 1000^64 bytes, so the offset saturates, and it must do so without the
    // passes being run one by one.
    const Outcome padded = check(nested(64, "1000T{=", "x", "^}") + "d", dbl);
    EXPECT_FALSE(padded.ok);
    EXPECT_EQ(padded.message, "Buffer dtype mismatch; next field is at offset "
                              "9223372036854775807 but 0 expected");
    // The text stands for 2^64 items, but the second one already settles the outcome.
    const Outcome items = check(nested(64, "2T{=", "i", "^}"), int32);
    EXPECT_FALSE(items.ok);
    EXPECT_EQ(items.message, "Buffer dtype mismatch, expected end but got 'int'");
}

// A repeated struct group must behave exactly like its contents written out
// that many times: this checks the shortcut that stops reading a group again
// once further passes would only move the offset.
TEST(BufferFormat, RepeatedGroupMatchesItsContentsWrittenOut)
{
    // The tokens mix items, padding, pack modes and groups, since a shortcut could go wrong where
    // one pass leaves a mode, an offset or an open run that changes how the next pass reads the
    // same text.
    const std::vector<std::string> tokens = {"d", "i", "x", "=", "^", "@", "()", "Zd", "T{d}",
                                             "2T{x}"};
    // No prefix ends in a digit; it would fuse with the repeat count that follows it in the
    // grouped text.
    const std::vector<std::string> prefixes = {"", "d", "dd", "x", "^", "i", "3x"};
    // "y" is not a known character, so it shows whether both forms notice an earlier error before
    // they reach it.
    const std::vector<std::string> suffixes = {"", "d", "x", "y"};
    const std::size_t repeats[] = {1, 2, 3, 7, 40};

    // Every sequence of up to three tokens.
    std::vector<std::string> bodies = {""};
    // Each round extends only the texts of the previous length, which lie in [begin, end). With 10
    // tokens that makes 1 + 10 + 100 + 1000 = 1111 bodies.
    for (std::size_t begin = 0, len = 0; len < 3; ++len) {
        // Taken before the loop because push_back() lets the vector grow while it is being read.
        const std::size_t end = bodies.size();
        for (std::size_t b = begin; b < end; ++b)
            for (const std::string &t : tokens)
                bodies.push_back(bodies[b] + t);
        begin = end;
    }
    for (const std::string &body : bodies)
        for (std::size_t n : repeats)
            for (const std::string &prefix : prefixes)
                for (const std::string &suffix : suffixes) {
                    std::string written_out = prefix;
                    for (std::size_t i = 0; i < n; ++i)
                        written_out += body;
                    written_out += suffix;
                    // Even a count of 1 is written in front of the group, so the counted path is
                    // also compared for a single pass.
                    const std::string grouped =
                        prefix + std::to_string(n) + "T{" + body + "}" + suffix;
                    for (const ElementType *type : {&dbl, &int32}) {
                        const Outcome a = check(grouped, *type);
                        const Outcome b = check(written_out, *type);
                        // An assertion, so the first difference ends the test; there are about
                        // 311000 comparisons and one fault could fail thousands of them.
                        ASSERT_EQ(a.ok, b.ok) << grouped << " vs " << written_out;
                        ASSERT_EQ(a.message, b.message) << grouped << " vs " << written_out;
                    }
                }
}

// Every text of up to four characters from the format vocabulary ends with
// acceptance or a terminated, non-empty message.  Run under a sanitizer
// build this also shows that no text is read past its end.
TEST(BufferFormat, EveryShortTextEnds)
{
    const std::string alphabet = "dil2x0T{}():,=^Z >";
    std::vector<std::string> texts = {""};
    // Built by length as above: 18 characters give 1 + 18 + 324 + 5832 + 104976 = 111151 texts,
    // each checked against both types.
    for (std::size_t begin = 0, len = 0; len < 4; ++len) {
        const std::size_t end = texts.size();
        for (std::size_t i = begin; i < end; ++i)
            for (char c : alphabet)
                texts.push_back(texts[i] + c);
        begin = end;
    }
    for (const std::string &text : texts)
        for (const ElementType *type : {&dbl, &int32}) {
            const Outcome out = check(text, *type);
            if (out.ok)
                ASSERT_EQ(out.message, "") << '"' << text << '"';
            else
                ASSERT_FALSE(out.message.empty()) << '"' << text << '"';
            // This text comes from check() and is not empty, so the assertion before it would let
            // it pass.
            ASSERT_NE(out.message, "message not terminated") << '"' << text << '"';
        }
}

TEST(BufferFormat, MessageIsTruncatedToTheBuffer)
{
    // Room for 11 characters and the terminator, which is exactly "Buffer dtyp".
    char message[12];
    std::memset(message, '#', sizeof message);
    EXPECT_FALSE(check_buffer_format("f", dbl, message, sizeof message));
    EXPECT_STREQ(message, "Buffer dtyp");

    // With a size of 0 there is no room even for a terminator, so the null pointer must not be
    // written through; the verdict is still returned.
    EXPECT_FALSE(check_buffer_format("f", dbl, nullptr, 0));

    // A single byte holds the terminator and nothing else.
    char one[1] = {'#'};
    EXPECT_FALSE(check_buffer_format("f", dbl, one, sizeof one));
    EXPECT_EQ(one[0], '\0');
}

// The size must be equal, not merely large enough or a multiple: 16 is refused for an 8-byte
// double. Sizes 0 and 1 are both worded "byte", larger ones "bytes".
TEST(ItemSize, MustEqualTheRecordsSize)
{
    struct SizeCase {
        long long itemsize;
        const ElementType *type;
        const char *message;  // null: accepted
    };
    // In the last rows only the low 32 bits count: -1 becomes 2^32 - 1 = 4294967295, and 2^32 + 8
    // becomes 8, which fits a double.
    const SizeCase cases[] = {
        {8, &dbl, nullptr},
        {4, &int32, nullptr},
        {16, &dbl, "Item size of buffer (16 bytes) does not match size of 'double' (8 bytes)"},
        {1, &dbl, "Item size of buffer (1 byte) does not match size of 'double' (8 bytes)"},
        {0, &dbl, "Item size of buffer (0 byte) does not match size of 'double' (8 bytes)"},
        {8, &int32, "Item size of buffer (8 bytes) does not match size of 'int' (4 bytes)"},
        // The item size is taken as an unsigned 32-bit number.
        {-1, &int32,
         "Item size of buffer (4294967295 bytes) does not match size of 'int' (4 bytes)"},
        {(1LL << 32) + 8, &dbl, nullptr},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE("item size " + std::to_string(c.itemsize) + " against " + c.type->name);
        char message[128];
        std::memset(message, '#', sizeof message);
        const bool ok = check_item_size(c.itemsize, *c.type, message, sizeof message);
        if (c.message == nullptr) {
            EXPECT_TRUE(ok);
            // An accepted size leaves the message buffer alone, so its first byte still holds the
            // marker.
            EXPECT_EQ(message[0], '#');
        } else {
            EXPECT_FALSE(ok);
            EXPECT_STREQ(message, c.message);
        }
    }
}

}  // namespace
