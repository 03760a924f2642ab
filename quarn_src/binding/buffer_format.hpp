// buffer_format.hpp - the element-type checks of the module's array views.
//
// An array argument reaches the module as a view whose format text uses the
// struct syntax of PEP 3118 and whose item size is a byte count.  These
// checks decide whether a view holds exactly the element an entry point
// expects and, when it does not, produce the ValueError message to raise.
// Plain C++ without Python, so that the rules can be tested natively.
#ifndef QUARN_BUFFER_FORMAT_HPP
#define QUARN_BUFFER_FORMAT_HPP

#include <cstddef>

namespace quarn {

enum class ElementKind { character, signed_integer, unsigned_integer, real, complex, object };

// The element an entry point expects in a view: a plain scalar without
// struct members or sub-array dimensions.
struct ElementType {
    const char *name;  // display name in messages: "double" or "int"
    std::size_t size;  // bytes: 8 or 4
    ElementKind kind;
};

extern const ElementType type_info_double;  // "double", 8, real
extern const ElementType type_info_int;     // "int", 4, signed_integer

// Checks the NUL-terminated format text `format` against `expected`.
// Returns true when the text describes exactly one element of that kind and
// size at offset 0 (blanks, pack-mode characters, field names, empty
// sub-array groups, enclosing struct groups and trailing pad bytes allowed).
// Otherwise returns false and writes the ValueError message, NUL-terminated
// and truncated to message_size bytes, into `message` (nothing is written
// when message_size is 0; `message` may then be null).  On success `message`
// is left untouched.
//
// The text is read in place, never beyond its NUL, and nothing is allocated.
// A repeated struct group is read again only while a further pass could
// change more than the offset, so huge repeat counts cost no time.
bool check_buffer_format(const char *format, const ElementType &expected, char *message,
                         std::size_t message_size);

// Compares a view's item size, taken as an unsigned 32-bit number, with the
// size of `expected`.  Returns true when they are equal; otherwise returns
// false and writes the item-size message into `message` as above.
bool check_item_size(long long itemsize, const ElementType &expected, char *message,
                     std::size_t message_size);

}  // namespace quarn

#endif
