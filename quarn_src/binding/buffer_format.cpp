// buffer_format.cpp - the format-text and item-size checks of array views.
//
// The format checker reads a PEP 3118 struct-syntax text from left to right.
// Consecutive items with the same character, complex flag and pack mode form
// one run; a run is tested when it ends (at a different item, a pad byte, a
// sub-array group or the end of the text).  The first run that passes its
// test is the element; any run after it, or a run of other than one item,
// fails.  Struct groups are transparent: their contents count as if they
// stood in place of the group, repeat-count times, so a run may continue
// across a group boundary.
//
// Decisions for texts that no PEP 3118 exporter produces:
//  - a field name not closed by a second ':' fails with
//    "Unexpected end of format string, expected ':'", and a struct group not
//    closed by '}' with "Unexpected end of format string, expected '}'";
//  - a '}' without an open "T{" is a character the checker does not
//    understand;
//  - a repeat count of 0 before a struct group skips the group's contents;
//  - repeat counts, offsets and run lengths saturate instead of overflowing;
//  - blanks inside a sub-array group are skipped like blanks elsewhere;
//  - a repeat count that is followed by no item, pad byte or group before
//    the next '}' or the end of the text counts nothing and is dropped;
//  - any explicit repeat count before '(', 1 included, is a repeated array;
//  - struct groups nest at most max_struct_depth deep; a deeper one fails
//    with "Buffer acquisition: struct groups nested more than 64 deep".
#include "binding/buffer_format.hpp"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <type_traits>

namespace quarn {

const ElementType type_info_double = {"double", 8, ElementKind::real};
const ElementType type_info_int = {"int", 4, ElementKind::signed_integer};

namespace {

using ssize = std::make_signed_t<std::size_t>;

// Offsets and repeat counts saturate here, which still prints as a
// non-negative %zd.
constexpr std::size_t count_limit = static_cast<std::size_t>(PTRDIFF_MAX);

// A run passes only when it holds exactly one item, so its length is kept
// as 0, 1 or run_many (two or more).  Saturating it also lets a repeated
// struct group reach a state that further passes no longer change.
constexpr std::size_t run_many = 2;

constexpr std::size_t max_struct_depth = 64;

std::size_t saturating_add(std::size_t a, std::size_t b, std::size_t limit)
{
    return a > limit || b > limit - a ? limit : a + b;
}

std::size_t saturating_mul(std::size_t a, std::size_t b)
{
    return b != 0 && a > count_limit / b ? count_limit : a * b;
}

// Raises offset to the next multiple of alignment; a saturated offset stays.
std::size_t align_up(std::size_t offset, std::size_t alignment)
{
    if (offset > count_limit - (alignment - 1))
        return count_limit;
    return (offset + alignment - 1) / alignment * alignment;
}

struct ItemInfo {
    char code;
    const char *description;          // the run as named in mismatch messages
    const char *complex_description;  // after 'Z'; null: no complex form
    ElementKind kind;
    std::size_t native_size;    // under '@' and '^'
    std::size_t standard_size;  // under '=' and '<'; 0: none, never matches
    std::size_t alignment;      // under '@'
};

constexpr ItemInfo item_table[] = {
    {'c', "'char'", nullptr, ElementKind::character, 1, 1, 1},
    {'b', "'signed char'", nullptr, ElementKind::signed_integer, 1, 1, 1},
    {'B', "'unsigned char'", nullptr, ElementKind::unsigned_integer, 1, 1, 1},
    {'h', "'short'", nullptr, ElementKind::signed_integer, 2, 2, 2},
    {'H', "'unsigned short'", nullptr, ElementKind::unsigned_integer, 2, 2, 2},
    {'i', "'int'", nullptr, ElementKind::signed_integer, 4, 4, 4},
    {'I', "'unsigned int'", nullptr, ElementKind::unsigned_integer, 4, 4, 4},
    {'l', "'long'", nullptr, ElementKind::signed_integer, 8, 4, 8},
    {'L', "'unsigned long'", nullptr, ElementKind::unsigned_integer, 8, 4, 8},
    {'q', "'long long'", nullptr, ElementKind::signed_integer, 8, 8, 8},
    {'Q', "'unsigned long long'", nullptr, ElementKind::unsigned_integer, 8, 8, 8},
    {'f', "'float'", "'complex float'", ElementKind::real, 4, 4, 4},
    {'d', "'double'", "'complex double'", ElementKind::real, 8, 8, 8},
    {'g', "'long double'", "'complex long double'", ElementKind::real, 16, 0, 16},
    {'s', "a string", nullptr, ElementKind::signed_integer, 1, 1, 1},
    {'p', "a string", nullptr, ElementKind::signed_integer, 1, 1, 1},
    {'O', "Python object", nullptr, ElementKind::object, 8, 8, 8},
};

const ItemInfo *find_item(char code)
{
    for (const ItemInfo &item : item_table)
        if (item.code == code)
            return &item;
    return nullptr;
}

// The blanks that a format may hold between its items: space, newline and
// carriage return, no others.
bool is_format_blank(char c) { return c == ' ' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct Run {
    const ItemInfo *item;  // null: no run pending
    bool complex;
    char pack;
    std::size_t count;  // 0, 1 or run_many

    bool same_key(const Run &other) const
    {
        return item == other.item && complex == other.complex && pack == other.pack;
    }
    bool operator==(const Run &other) const { return same_key(other) && count == other.count; }
};

constexpr Run no_run = {nullptr, false, '@', 0};

// One open struct group.
struct Frame {
    const char *body;       // first character after "T{"
    std::size_t remaining;  // passes left, the current one included
    // At the start of the current pass:
    std::size_t offset;
    char pack;
    bool matched;
    Run run;
    // During the current pass: whether a pack-mode character was read, and
    // whether an item was read before that, under the pack mode the pass
    // started with.
    bool pack_set;
    bool start_pack_used;
};

class FormatChecker {
public:
    FormatChecker(const char *format, const ElementType &expected, char *message,
                  std::size_t message_size)
        : pos_(format), expected_(expected), message_(message), message_size_(message_size)
    {
    }

    bool check();

private:
    bool fail(const char *format, ...) __attribute__((format(printf, 2, 3)));
    bool fail_mismatch(const char *found);
    bool fail_not_understood(char c);

    std::size_t take_count();
    void read_count();
    bool skip_field_name();
    bool skip_struct_body();
    bool read_item(char code, bool complex);
    bool end_run();
    bool test_run();
    bool open_struct();
    bool close_struct();
    bool read_sub_array();
    void set_pack(char pack);
    void start_pass(Frame &frame);

    const char *pos_;
    const ElementType &expected_;
    char *message_;
    std::size_t message_size_;

    char pack_ = '@';
    std::size_t offset_ = 0;
    bool matched_ = false;
    Run run_ = no_run;
    bool has_count_ = false;
    std::size_t count_ = 0;
    Frame frames_[max_struct_depth];
    std::size_t depth_ = 0;
};

bool FormatChecker::fail(const char *format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(message_, message_size_, format, args);
    va_end(args);
    return false;
}

bool FormatChecker::fail_mismatch(const char *found)
{
    if (matched_)
        return fail("Buffer dtype mismatch, expected %s%s%s but got %s", "", "end", "", found);
    return fail("Buffer dtype mismatch, expected %s%s%s but got %s", "'", expected_.name, "'",
                found);
}

bool FormatChecker::fail_not_understood(char c)
{
    return fail("Does not understand character buffer dtype format string ('%c')", c);
}

std::size_t FormatChecker::take_count()
{
    const std::size_t count = has_count_ ? count_ : 1;
    has_count_ = false;
    return count;
}

// pos_ is at the first digit.
void FormatChecker::read_count()
{
    std::size_t count = 0;
    for (; is_digit(*pos_); ++pos_) {
        const std::size_t digit = static_cast<std::size_t>(*pos_ - '0');
        count = count > (count_limit - digit) / 10 ? count_limit : count * 10 + digit;
    }
    has_count_ = true;
    count_ = count;
}

// pos_ is just after the opening ':'.
bool FormatChecker::skip_field_name()
{
    while (*pos_ != ':') {
        if (*pos_ == '\0')
            return fail("Unexpected end of format string, expected ':'");
        ++pos_;
    }
    ++pos_;
    return true;
}

// Skips the contents of a struct group repeated 0 times, nested groups and
// field names included; pos_ is just after its "T{".
bool FormatChecker::skip_struct_body()
{
    std::size_t open = 1;
    while (open > 0) {
        const char c = *pos_;
        if (c == '\0')
            return fail("Unexpected end of format string, expected '}'");
        ++pos_;
        if (c == ':') {
            if (!skip_field_name())
                return false;
        } else if (c == 'T' && *pos_ == '{') {
            ++pos_;
            ++open;
        } else if (c == '}') {
            --open;
        }
    }
    return true;
}

bool FormatChecker::read_item(char code, bool complex)
{
    const ItemInfo *item = find_item(code);
    if (item == nullptr)
        return fail_not_understood(code);
    for (std::size_t i = 0; i < depth_; ++i)
        if (!frames_[i].pack_set)
            frames_[i].start_pack_used = true;
    std::size_t count = take_count();
    if (count > run_many)
        count = run_many;
    const Run next = {item, complex, pack_, count};
    if (run_.item != nullptr && run_.same_key(next)) {
        run_.count = saturating_add(run_.count, count, run_many);
        return true;
    }
    if (!end_run())
        return false;
    run_ = next;
    return true;
}

bool FormatChecker::end_run()
{
    if (run_.item == nullptr)
        return true;
    const bool passed = test_run();
    run_ = no_run;
    return passed;
}

bool FormatChecker::test_run()
{
    const ItemInfo &item = *run_.item;
    const char *found = run_.complex ? item.complex_description : item.description;
    if (matched_)
        return fail_mismatch(found);

    std::size_t size = run_.pack == '=' || run_.pack == '<' ? item.standard_size
                                                              : item.native_size;
    if (run_.complex)
        size *= 2;
    if (run_.pack == '@')
        offset_ = align_up(offset_, item.alignment);
    const ElementKind kind = run_.complex ? ElementKind::complex : item.kind;
    if (size == 0 || kind != expected_.kind || size != expected_.size)
        return fail_mismatch(found);
    if (offset_ != 0)
        return fail("Buffer dtype mismatch; next field is at offset %zd but %zd expected",
                    static_cast<ssize>(offset_), static_cast<ssize>(0));

    matched_ = true;
    offset_ = saturating_add(offset_, size, count_limit);
    if (run_.count != 1)
        return fail_mismatch(found);
    return true;
}

void FormatChecker::set_pack(char pack)
{
    pack_ = pack;
    for (std::size_t i = 0; i < depth_; ++i)
        frames_[i].pack_set = true;
}

void FormatChecker::start_pass(Frame &frame)
{
    frame.offset = offset_;
    frame.pack = pack_;
    frame.matched = matched_;
    frame.run = run_;
    frame.pack_set = false;
    frame.start_pack_used = false;
}

// pos_ is just after "T{".
bool FormatChecker::open_struct()
{
    const std::size_t count = take_count();
    if (count == 0)
        return skip_struct_body();
    if (depth_ == max_struct_depth)
        return fail("Buffer acquisition: struct groups nested more than %zd deep",
                    static_cast<ssize>(max_struct_depth));
    Frame &frame = frames_[depth_++];
    frame.body = pos_;
    frame.remaining = count;
    start_pass(frame);
    return true;
}

// pos_ is just after '}'.  Reads the group's contents again while passes
// remain, unless the pass just ended left everything but the offset as it
// found it: every further pass then does the same, and only the offset
// needs to move on.
bool FormatChecker::close_struct()
{
    if (depth_ == 0)
        return fail_not_understood('}');
    has_count_ = false;
    Frame &frame = frames_[depth_ - 1];
    if (frame.remaining > 1) {
        const bool unchanged = matched_ == frame.matched && run_ == frame.run
                               && (pack_ == frame.pack || !frame.start_pack_used);
        if (!unchanged) {
            --frame.remaining;
            start_pass(frame);
            pos_ = frame.body;
            return true;
        }
        const std::size_t step = offset_ - frame.offset;
        offset_ = saturating_add(offset_, saturating_mul(step, frame.remaining - 1),
                                 count_limit);
    }
    --depth_;
    return true;
}

// pos_ is just after '('.  Neither element type has sub-array dimensions,
// so only an empty group is accepted.
bool FormatChecker::read_sub_array()
{
    int ndim = 0;
    for (;;) {
        while (is_format_blank(*pos_))
            ++pos_;
        if (*pos_ == '\0')
            return fail("Unexpected end of format string, expected ')'");
        if (*pos_ == ')')
            break;
        if (!is_digit(*pos_))
            return fail_not_understood(*pos_);
        while (is_digit(*pos_))
            ++pos_;
        if (ndim < INT_MAX)
            ++ndim;
        while (is_format_blank(*pos_))
            ++pos_;
        if (*pos_ == '\0')
            return fail("Unexpected end of format string, expected ')'");
        if (*pos_ == ',')
            ++pos_;
        else if (*pos_ != ')')
            return fail("Expected a comma in format string, got '%c'", *pos_);
    }
    ++pos_;
    if (ndim != 0)
        return fail("Expected %d dimension(s), got %d", 0, ndim);
    return true;
}

bool FormatChecker::check()
{
    for (;;) {
        const char c = *pos_;
        if (c == '\0')
            break;
        if (is_digit(c)) {
            read_count();
            continue;
        }
        ++pos_;
        bool ok = true;
        switch (c) {
        case ' ':
        case '\n':
        case '\r':
            break;
        case ':':
            ok = skip_field_name();
            break;
        case '@':
        case '^':
        case '=':
        case '<':
            set_pack(c);
            break;
        case '>':
        case '!':
            ok = fail("Big-endian buffer not supported on little-endian compiler");
            break;
        case 'x': {
            const std::size_t count = take_count();
            ok = end_run();
            offset_ = saturating_add(offset_, count, count_limit);
            break;
        }
        case 'T':
            if (*pos_ != '{') {
                ok = fail("Buffer acquisition: Expected '{' after 'T'");
                break;
            }
            ++pos_;
            ok = open_struct();
            break;
        case '}':
            ok = close_struct();
            break;
        case '(':
            ok = end_run();
            if (ok && has_count_)
                ok = fail("Cannot handle repeated arrays in format string");
            if (ok)
                ok = read_sub_array();
            break;
        case 'Z':
            if (*pos_ != 'f' && *pos_ != 'd' && *pos_ != 'g') {
                ok = fail("Unexpected format string character: '%c'", 'Z');
                break;
            }
            ok = read_item(*pos_++, true);
            break;
        default:
            ok = read_item(c, false);
            break;
        }
        if (!ok)
            return false;
    }
    if (depth_ > 0)
        return fail("Unexpected end of format string, expected '}'");
    if (!end_run())
        return false;
    if (!matched_)
        return fail_mismatch("end");
    return true;
}

}  // namespace

bool check_buffer_format(const char *format, const ElementType &expected, char *message,
                         std::size_t message_size)
{
    return FormatChecker(format, expected, message, message_size).check();
}

bool check_item_size(long long itemsize, const ElementType &expected, char *message,
                     std::size_t message_size)
{
    const std::size_t size = static_cast<std::uint32_t>(itemsize);
    if (size == expected.size)
        return true;
    std::snprintf(message, message_size,
                  "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                  static_cast<ssize>(size), size > 1 ? "s" : "", expected.name,
                  static_cast<ssize>(expected.size), expected.size > 1 ? "s" : "");
    return false;
}

}  // namespace quarn
