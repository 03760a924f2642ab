// fuzz_buffer_format.cpp - the format checker of the array views on any text.
//
// Input: one header byte, then the format text (up to the first NUL).  The
// header chooses the size of the message buffer.  The text is copied into a
// heap block of exactly its length plus the NUL, so that a read past the
// terminator is caught.
//
// Properties: the checker ends (the run's timeout catches a hang), a text is
// never accepted for both element types (they differ in kind), the verdict
// does not depend on the message buffer, a failure writes a NUL-terminated
// message within the buffer, and a success leaves the buffer untouched.
#include "binding/buffer_format.hpp"
#include "fuzz_input.hpp"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t message_sizes[] = {0, 1, 2, 7, 64, 512};
constexpr char untouched = '\x7f';

bool check_into(const char *format, const quarn::ElementType &type, std::size_t size,
                std::unique_ptr<char[]> &message)
{
    message.reset(size ? new char[size] : nullptr);
    if (size)
        std::memset(message.get(), untouched, size);
    const bool ok = quarn::check_buffer_format(format, type, message.get(), size);
    if (ok) {
        for (std::size_t i = 0; i < size; ++i)
            FUZZ_CHECK(message[i] == untouched);
    } else if (size) {
        FUZZ_CHECK(std::memchr(message.get(), '\0', size) != nullptr);
    }
    return ok;
}

void check_item_sizes(long long itemsize)
{
    for (const quarn::ElementType *type : {&quarn::type_info_double, &quarn::type_info_int}) {
        char message[256];
        const bool ok = quarn::check_item_size(itemsize, *type, message, sizeof message);
        FUZZ_CHECK(ok == (static_cast<uint32_t>(itemsize) == type->size));
        if (!ok)
            FUZZ_CHECK(std::memchr(message, '\0', sizeof message) != nullptr);
        // A truncated message is still terminated inside its buffer.
        char small[5];
        quarn::check_item_size(itemsize, *type, small, sizeof small);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t message_size =
        message_sizes[data[0] % (sizeof message_sizes / sizeof message_sizes[0])];
    const char *text = reinterpret_cast<const char *>(data + 1);
    const std::size_t length = strnlen(text, size - 1);
    std::unique_ptr<char[]> format(new char[length + 1]);
    std::memcpy(format.get(), text, length);
    format[length] = '\0';

    bool accepted[2];
    int index = 0;
    for (const quarn::ElementType *type : {&quarn::type_info_double, &quarn::type_info_int}) {
        std::unique_ptr<char[]> full, truncated;
        const bool ok = check_into(format.get(), *type, 512, full);
        // The verdict does not depend on the buffer, and a short buffer gets
        // the start of the same message.
        FUZZ_CHECK(check_into(format.get(), *type, message_size, truncated) == ok);
        if (!ok && message_size) {
            const std::size_t kept = strnlen(truncated.get(), message_size);
            FUZZ_CHECK(std::strncmp(truncated.get(), full.get(), kept) == 0);
        }
        accepted[index++] = ok;
    }
    FUZZ_CHECK(!(accepted[0] && accepted[1]));

    long long itemsize = static_cast<long long>(length);
    if (size >= 9)
        std::memcpy(&itemsize, data + size - 8, sizeof itemsize);
    check_item_sizes(itemsize);
    return 0;
}
