// The cosmic-ray kernel against its plain form (reference/), on randomized
// frames and parameters: every output, data_in after the call and the
// progress text must be the same.  Doubles must match bit for bit, NaN
// payloads included; a zero may differ only in its sign.
#include "kernels.hpp"
#include "rejection.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Derives from the parameters so that a case can be handed to a kernel as its last argument. The
// constructor replaces three of the defaults; the tests set other fields as they need.
struct Case : quarn::LacosmicsParameters {
    Case()
    {
        gain = 2.0;
        readnoise = 5.0;
        verbose = 0;
    }

    int32_t nrows = 1, ncols = 1;
    std::vector<double> pixels;

    // Used in failure messages. With 17 significant digits a double can be read back exactly, so
    // the printed parameters are enough to set up the same call.
    std::string describe() const
    {
        std::ostringstream s;
        s.precision(17);
        s << nrows << "x" << ncols << " gain=" << gain << " readnoise=" << readnoise
          << " sigclip=" << sigclip << " sigfrac=" << sigfrac << " objlim=" << objlim
          << " saturation=" << saturation_limit << " verbose=" << verbose << " niter=" << niter;
        return s.str();
    }
};

// One call; data holds data_in as the kernel left it.
struct Outcome {
    quarn::Status status = quarn::Status::ok;
    std::vector<double> data, cleaned;
    std::vector<int32_t> mask, saturated;
    std::string text;
};

using quarn_test::captured_stdout;

using Kernel = quarn::Status (*)(double *, double *, int32_t *, int32_t *, int32_t, int32_t,
                                 const quarn::LacosmicsParameters &);

Outcome run(Kernel kernel, const Case &k)
{
    // The arrays are sized by the pixels, so pixels must hold nrows * ncols values before the
    // call.
    const size_t n = k.pixels.size();
    // Each call works on its own copy of the frame, so the second form sees the same input as the
    // first. The -1 in the outputs makes an element that only one form writes count as a
    // difference.
    Outcome out{quarn::Status::ok, k.pixels, std::vector<double>(n, -1.0),
                std::vector<int32_t>(n, -1), std::vector<int32_t>(n, -1), ""};
    auto call = [&] {
        out.status = kernel(out.data.data(), out.cleaned.data(), out.mask.data(),
                            out.saturated.data(), k.nrows, k.ncols, k);
    };
    // Output is captured only when there is some to compare; text stays empty for silent cases.
    if (k.verbose)
        out.text = captured_stdout(call);
    else
        call();
    return out;
}

bool same_double(double a, double b)
{
    // Zeros of either sign are equal here. Everything else goes by its bytes, so two NaNs agree
    // only if sign and payload agree.
    if (a == 0.0 && b == 0.0)
        return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The first difference of two images, or "" if they agree.
std::string first_difference(const char *what, const std::vector<double> &got,
                             const std::vector<double> &want, int32_t ncols)
{
    // want must be at least as long as got, which holds because compare fills both from the same
    // case. ncols must not be zero; it turns the index into a position, for example 37 in rows of
    // 10 into (3,7).
    for (size_t i = 0; i < got.size(); ++i)
        if (!same_double(got[i], want[i])) {
            std::ostringstream s;
            s.precision(17);
            s << what << " differs at (" << i / ncols << "," << i % ncols << "): got " << got[i]
              << ", plain form " << want[i];
            return s.str();
        }
    return "";
}

std::string first_difference(const char *what, const std::vector<int32_t> &got,
                             const std::vector<int32_t> &want, int32_t ncols)
{
    // Labels are compared exactly, so a pixel found by both forms but in different iterations is a
    // difference.
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i]) {
            std::ostringstream s;
            s << what << " differs at (" << i / ncols << "," << i % ncols << "): got " << got[i]
              << ", plain form " << want[i];
            return s.str();
        }
    return "";
}

// One call with the frame passed as cleaned too and one array for both
// masks; data holds the frame array, mask the mask array after the call.
Outcome run_on_shared_arrays(Kernel kernel, const Case &k)
{
    // cleaned and saturated stay empty, so compare finds nothing to report for them; the results
    // are in data and mask. The text is empty as well, since verbose is turned off below.
    Outcome out{quarn::Status::ok, k.pixels, {}, std::vector<int32_t>(k.pixels.size(), -1), {}, ""};
    quarn::LacosmicsParameters quiet = k;
    quiet.verbose = 0;
    // The kernel reads the frame from the array it writes the cleaned image to, and keeps both
    // masks in one array. The order of its final writes decides what is left there, and the two
    // forms must agree on it.
    out.status = kernel(out.data.data(), out.data.data(), out.mask.data(), out.mask.data(),
                        k.nrows, k.ncols, quiet);
    return out;
}

// Runs both forms, by run_form; returns a description of the first
// difference, or "".
std::string compare(const Case &k, Outcome (*run_form)(Kernel, const Case &) = run)
{
    const Outcome fast = run_form(quarn::lacosmics, k);
    const Outcome plain = run_form(quarn::reference::lacosmics, k);
    // Tested first, because the arrays say little when one form failed and the other did not.
    if (fast.status != plain.status)
        return "status differs";
    // Keeps the division in first_difference defined for a case without columns.
    const int32_t ncols = std::max(k.ncols, 1);
    // The four comparisons are all made before the loop starts; the loop only picks the first that
    // is not empty, with cleaned ahead of the others.
    for (const std::string &d :
         {first_difference("cleaned", fast.cleaned, plain.cleaned, ncols),
          first_difference("data_in", fast.data, plain.data, ncols),
          first_difference("mask", fast.mask, plain.mask, ncols),
          first_difference("saturated", fast.saturated, plain.saturated, ncols)})
        if (!d.empty())
            return d;
    if (fast.text != plain.text)
        return "progress text differs:\n--- fast\n" + fast.text + "--- plain form\n" + plain.text;
    return "";
}

// ---------------------------------------------------------------------------
// Frames.

class Scene {
public:
    // The seed fixes the whole scene. All draws come from one engine in sequence, so adding,
    // removing or reordering a draw changes everything generated after it for a given seed.
    explicit Scene(uint64_t seed) : rng_(seed) {}

    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
    // Gives 0 to n - 1, so n must be at least 1.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(double p) { return uniform(0.0, 1.0) < p; }
    double normal() { return std::normal_distribution<double>(0.0, 1.0)(rng_); }
    template <typename T>
    T pick(std::initializer_list<T> values)
    {
        // Each entry is equally likely, so a value listed twice comes up twice as often. In
        // random_case this favours ordinary parameters over extreme ones.
        return *(values.begin() + below(static_cast<int>(values.size())));
    }

    // Sky with photon and read noise, stars (some saturated) and hits.
    std::vector<double> star_field(int32_t nrows, int32_t ncols, double sky, double gain,
                                   double readnoise, double hit_fraction)
    {
        const size_t n = static_cast<size_t>(nrows) * ncols;
        std::vector<double> light(n, sky);
        // At least one star even on the smallest frame, and one more for every full 400 pixels:
        // 100 x 100 gives 26.
        const int nstars = 1 + static_cast<int>(n / 400);
        for (int s = 0; s < nstars; ++s) {
            // Centres may lie up to two pixels outside the frame, so that some stars are cut off
            // by its edge.
            const double r0 = uniform(-2.0, nrows + 2.0), c0 = uniform(-2.0, ncols + 2.0);
            const double sigma = uniform(2.5, 4.0) / 2.3548;
            // About 15 % of the stars peak above the cap of 65535 applied below and come out
            // saturated. The others are spread evenly in the logarithm, from about 20 to about
            // 13000.
            const double peak = chance(0.15) ? uniform(1e5, 1e6) : std::exp(uniform(3.0, 9.5));
            for (int32_t r = 0; r < nrows; ++r)
                for (int32_t c = 0; c < ncols; ++c) {
                    const double d2 = (r - r0) * (r - r0) + (c - c0) * (c - c0);
                    light[r * ncols + c] += peak * std::exp(-d2 / (2 * sigma * sigma));
                }
        }
        std::vector<double> frame(n);
        for (size_t p = 0; p < n; ++p) {
            // The noise is added in electrons and the sum is then divided by the gain. The gain
            // must be positive and the light not negative, or the root is not defined. A sky of
            // 200 at a gain of 2 has 400 electrons and photon noise of 20, which is 10 in frame
            // units.
            const double electrons = light[p] * gain;
            frame[p] = std::min(65535.0, (electrons + std::sqrt(electrons) * normal() +
                                          readnoise * normal()) /
                                             gain);
        }
        // The random extra of 0 to 2 gives small frames hits too, where the fraction alone rounds
        // down to none.
        const int nhits = static_cast<int>(hit_fraction * n) + below(3);
        for (int h = 0; h < nhits; ++h) {
            int32_t r = below(nrows), c = below(ncols);
            const double energy = std::exp(uniform(5.0, 9.0));
            // Kind 0 is a single pixel, kind 1 a chain of 2 to 4 pixels that moves down a row
            // after every second one, and kind 2 a straight track of 3 to 8 steps. If both steps
            // of a track are 0, all its energy lands on one pixel.
            const int kind = below(3);
            const int length = kind == 0 ? 1 : kind == 1 ? 2 + below(3) : 3 + below(6);
            const int dr = below(3) - 1, dc = kind == 1 ? 1 : below(3) - 1;
            for (int i = 0; i < length; ++i) {
                // A track starts inside the frame but may run out of it; steps outside are
                // dropped. Hits are added after the cap, so such pixels can exceed 65535.
                if (r >= 0 && r < nrows && c >= 0 && c < ncols)
                    frame[r * ncols + c] += energy * uniform(0.3, 1.0);
                if (kind == 1 && i % 2 == 1)
                    r += 1;
                else {
                    r += dr;
                    c += dc;
                }
            }
        }
        return frame;
    }

    // Few distinct values: many ties, zeros of both signs.
    std::vector<double> ties(size_t n)
    {
        std::vector<double> frame(n);
        for (double &v : frame)
            v = pick({0.0, -0.0, 1.0, 2.0, 3.0, 100.0, 100.0, 100.0, 5000.0, -7.0});
        return frame;
    }

    // Replaces values in place. The huge values of either sign can overflow in sums, and the NaNs
    // of both signs test that the forms pass on the same bits.
    void sprinkle_specials(std::vector<double> &frame, double fraction)
    {
        for (double &v : frame)
            if (chance(fraction))
                v = pick({nan, -nan, inf, -inf, -0.0, 0.0, 1e308, -1e308, 4.9e-324, 70000.0});
    }

    std::mt19937_64 &engine() { return rng_; }

private:
    std::mt19937_64 rng_;
};

Case random_case(uint64_t seed)
{
    Scene s(seed);
    Case k;
    // Four of the ten draws give special shapes: a single row, a single column, a frame smaller
    // than the 5x5 window, and widths just below, at and just above 64 and 128. The rest are
    // ordinary small frames.
    const int shape = s.below(10);
    switch (shape) {
    case 0: k.nrows = 1; k.ncols = 1 + s.below(40); break;
    case 1: k.nrows = 1 + s.below(40); k.ncols = 1; break;
    case 2: k.nrows = 1 + s.below(4); k.ncols = 1 + s.below(4); break;
    case 3: k.nrows = 2 + s.below(8); k.ncols = s.pick({63, 64, 65, 127, 128, 129}); break;
    default: k.nrows = 3 + s.below(36); k.ncols = 3 + s.below(36); break;
    }
    const size_t n = static_cast<size_t>(k.nrows) * k.ncols;

    // Mixes gains with an exact reciprocal, gains without one such as 3.7 and 0x1p-1060, and the
    // unusable 0.0 and -1.0.
    k.gain = s.pick({2.0, 2.0, 1.0, 0.5, 3.7, 0.0, -1.0, 1e-300, 0x1p-1060, 0x1p1000});
    k.readnoise = s.pick({5.0, 5.0, 0.0, 2.5, 30.0, -4.0});
    // The negative limits let nearly everything through, while NaN makes every ordered comparison
    // false.
    k.sigclip = s.pick({4.5, 4.5, 4.5, 3.0, 6.0, 0.0, -2.0, -1e9, nan});
    k.sigfrac = s.pick({0.5, 0.5, 0.3, 1.0, 1.5, 0.0, -0.5});
    k.objlim = s.pick({1.0, 1.0, 2.0, 5.0, 0.5, 0.0, -1.0});
    k.saturation_limit = s.pick({60000.0, 60000.0, 1000.0, 300.0, 0.0, -5.0, 5e-6});
    k.niter = s.pick({0, 1, 2, 3, 4, 4, 5, -1});
    k.verbose = s.chance(0.25) ? 1 : 0;

    // star_field divides by the gain, so an unusable one is replaced by 1.0 and the others are
    // limited to 0.1 to 10 for drawing the frame. The kernels still get k.gain unchanged.
    const double usable_gain = k.gain > 0 ? k.gain : 1.0;
    // One case in eight is made of ties, one has a constant frame and six are star fields.
    const int content = s.below(8);
    if (content == 0)
        k.pixels = s.ties(n);
    else if (content == 1)
        k.pixels.assign(n, s.pick({0.0, -0.0, 200.0, 1e5, nan}));
    else
        k.pixels = s.star_field(k.nrows, k.ncols, s.pick({200.0, 200.0, 20.0, 2000.0}),
                                std::min(std::max(usable_gain, 0.1), 10.0),
                                std::max(k.readnoise, 0.0), s.pick({0.003, 0.01, 0.05, 0.2}));
    // Applied after any kind of content, so that special values also meet ties and constant
    // frames.
    if (s.chance(0.3))
        s.sprinkle_specials(k.pixels, s.pick({0.002, 0.02, 0.1}));
    return k;
}

// ---------------------------------------------------------------------------

TEST(LacosmicsEquivalence, RandomizedFramesAndParameters)
{
    constexpr uint64_t base_seed = 20261220;
    constexpr int cases = 4000;
    int failures = 0;
    // Gives up after five failures, so that a general fault does not fill the log with thousands
    // of messages. The printed seed rebuilds the case through random_case.
    for (int i = 0; i < cases && failures < 5; ++i) {
        const uint64_t seed = base_seed + i;
        const Case k = random_case(seed);
        const std::string difference = compare(k);
        if (!difference.empty()) {
            ++failures;
            ADD_FAILURE() << "seed " << seed << " (" << k.describe() << "): " << difference;
        }
    }
}

// The caller may pass the frame as cleaned and one array for both masks.
TEST(LacosmicsEquivalence, SharedOutputArrays)
{
    constexpr uint64_t base_seed = 66001;
    for (int i = 0; i < 300; ++i) {
        const uint64_t seed = base_seed + i;
        const Case k = random_case(seed);
        EXPECT_EQ(compare(k, run_on_shared_arrays), "")
            << "seed " << seed << " (" << k.describe() << ")";
    }
}

// Star fields of a realistic size, with saturated stars and hits, through
// every iteration count.
TEST(LacosmicsEquivalence, StarFieldsThroughEveryIterationCount)
{
    constexpr uint64_t base_seed = 77001;
    for (int i = 0; i < 12; ++i) {
        const uint64_t seed = base_seed + i;
        Scene s(seed);
        Case k;
        k.nrows = 96 + s.below(80);
        k.ncols = 96 + s.below(80);
        // The fraction of hits is 0.003, 0.013 or 0.023.
        k.pixels = s.star_field(k.nrows, k.ncols, 200.0, 2.0, 5.0, 0.003 + 0.01 * s.below(3));
        if (i % 3 == 2)
            s.sprinkle_specials(k.pixels, 0.001);
        k.verbose = i % 4 == 0;
        // The same frame is used for each count. This works because run gives the kernels copies
        // and leaves k.pixels alone.
        for (int32_t niter = 0; niter <= 5; ++niter) {
            k.niter = niter;
            const std::string difference = compare(k);
            EXPECT_TRUE(difference.empty())
                << "seed " << seed << " (" << k.describe() << "): " << difference;
        }
    }
}

// Worker threads share the rows: the results must not depend on their
// number.
TEST(LacosmicsEquivalence, WorkerThreadsGiveTheSameResults)
{
    constexpr uint64_t base_seed = 88001;
    for (const char *threads : {"2", "3", "7"}) {
        // Needs a name: a temporary would be gone at the end of the statement, before the kernels
        // run. It covers both forms and ends with each round of the outer loop.
        const quarn_test::ScopedEnvironment variable("TESK_QUARN_THREADS", threads);
        for (int i = 0; i < 3; ++i) {
            const uint64_t seed = base_seed + i;
            Scene s(seed);
            Case k;
            k.nrows = 100 + s.below(90);
            k.ncols = 60 + s.below(90);
            k.pixels = s.star_field(k.nrows, k.ncols, 200.0, 2.0, 5.0, 0.01);
            k.niter = 1 + s.below(5);
            k.verbose = i == 0;
            // Both comparisons are made while the list is built, first with separate arrays and
            // then with shared ones.
            for (const std::string &difference : {compare(k), compare(k, run_on_shared_arrays)})
                EXPECT_TRUE(difference.empty()) << "threads " << threads << ", seed " << seed
                                                << " (" << k.describe() << "): " << difference;
        }
    }
}

// Workers on a frame of several megabytes, passed as cleaned too, with one
// array for both masks: what the calling thread does to the caller's
// memory before they start must leave the frame as it was.
TEST(LacosmicsEquivalence, WorkerThreadsOnLargeSharedArrays)
{
    Scene s(99001);
    Case k;
    // 520 x 1024 doubles are about 4.3 million bytes.
    k.nrows = 520;
    k.ncols = 1024;
    k.pixels.resize(static_cast<size_t>(k.nrows) * k.ncols);
    for (double &v : k.pixels)
        v = s.chance(0.003) ? 5000.0 : 200.0 + 7.0 * s.normal();
    // Must run before the variable is set below. The reference here is the kernel itself without
    // that setting, not the plain form.
    const Outcome alone = run_on_shared_arrays(quarn::lacosmics, k);
    const quarn_test::ScopedEnvironment variable("TESK_QUARN_THREADS", "3");
    const Outcome shared = run_on_shared_arrays(quarn::lacosmics, k);
    // data is the frame and the cleaned image at once, so a worker reading a pixel that was
    // already overwritten would show here.
    EXPECT_EQ(first_difference("data_in", shared.data, alone.data, k.ncols), "");
    EXPECT_EQ(first_difference("masks", shared.mask, alone.mask, k.ncols), "");
}

// Frames where almost everything is detected, so that replaced pixels run
// out of good neighbours and later iterations select nearly every pixel.
TEST(LacosmicsEquivalence, EverythingDetected)
{
    constexpr uint64_t base_seed = 99001;
    for (int i = 0; i < 40; ++i) {
        const uint64_t seed = base_seed + i;
        Scene s(seed);
        Case k;
        k.nrows = 1 + s.below(30);
        k.ncols = 1 + s.below(30);
        k.pixels = s.star_field(k.nrows, k.ncols, 200.0, 2.0, 5.0, 0.02);
        // A negative limit selects nearly every pixel. Combined with the values of sigfrac and
        // objlim below, the cases range from almost everything detected to ordinary selection.
        k.sigclip = s.pick({-1e9, -1.0, 0.0});
        k.sigfrac = s.pick({1.0, 0.5, -1.0});
        k.objlim = s.pick({-1e9, 0.0, 1.0});
        k.saturation_limit = s.pick({0.0, 500.0, 60000.0});
        k.niter = 1 + s.below(5);
        k.verbose = i % 2;
        const std::string difference = compare(k);
        EXPECT_TRUE(difference.empty())
            << "seed " << seed << " (" << k.describe() << "): " << difference;
    }
}

}  // namespace
