// test_support.hpp - small helpers shared by the native tests and benchmarks.
#ifndef QUARN_TEST_SUPPORT_HPP
#define QUARN_TEST_SUPPORT_HPP

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace quarn_test {

// Sets an environment variable (value null: unsets it) for its lifetime and
// restores what was there before.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char *name, const char *value) : name_(name)
    {
        const char *old = std::getenv(name);
        had_ = old != nullptr;
        if (had_)
            saved_ = old;
        set(value);
    }
    ~ScopedEnvironment() { set(had_ ? saved_.c_str() : nullptr); }
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    void set(const char *value)
    {
        if (value)
            setenv(name_.c_str(), value, 1);
        else
            unsetenv(name_.c_str());
    }
    std::string name_;
    bool had_ = false;
    std::string saved_;
};

// Everything written to standard output (at the file-descriptor level)
// while `call` runs.
template <typename Call>
std::string captured_stdout(Call &&call)
{
    std::fflush(stdout);
    std::FILE *sink = std::tmpfile();
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(sink), STDOUT_FILENO);
    call();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    std::rewind(sink);
    for (int ch; (ch = std::fgetc(sink)) != EOF;)
        text.push_back(static_cast<char>(ch));
    std::fclose(sink);
    return text;
}

// A row-major image of doubles.
struct Frame {
    int32_t nrows, ncols;
    std::vector<double> pixels;
    Frame(int32_t rows, int32_t cols, double fill = 0.0)
        : nrows(rows), ncols(cols), pixels(static_cast<std::size_t>(rows) * cols, fill)
    {
    }
    double &at(int r, int c) { return pixels[static_cast<std::size_t>(r) * ncols + c]; }
    double at(int r, int c) const { return pixels[static_cast<std::size_t>(r) * ncols + c]; }
};

}  // namespace quarn_test

#endif
