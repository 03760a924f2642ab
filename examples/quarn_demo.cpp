// quarn_demo - cosmic-ray rejection of a synthetic frame.
//
// Builds a deterministic frame (sky near 200 ADU with photon and read noise,
// a few stars, one of them saturated, and a few dozen cosmic-ray hits:
// single pixels, small clusters and short tracks), cleans it with
// lacosmics__cy and reports how many of the hit pixels were found.
//
// Usage: quarn_demo [size]   (frame of size x size pixels, default 256)
#include "quarn.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

const double gain = 2.0;       // electrons per ADU
const double readnoise = 5.0;  // electrons
const double full_well = 65000.0;

// Uniform and normal deviates from mt19937 alone, so that the frame is the
// same with every standard library.
class Deviates {
public:
    explicit Deviates(uint32_t seed) : engine_(seed) {}
    double uniform() { return (engine_() + 0.5) / 4294967296.0; }
    int below(int n) { return static_cast<int>(uniform() * n); }
    double normal()
    {
        const double u = uniform(), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }

private:
    std::mt19937 engine_;
};

struct Scene {
    int size;
    std::vector<double> frame;  // what the detector reads
    std::vector<double> hits;   // charge deposited by cosmic rays, ADU
};

void add_star(std::vector<double> &light, int size, double row, double col, double peak,
              double sigma)
{
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c) {
            const double d2 = (r - row) * (r - row) + (c - col) * (c - col);
            light[r * size + c] += peak * std::exp(-d2 / (2 * sigma * sigma));
        }
}

Scene make_scene(int size)
{
    Deviates random(20240611u);
    std::vector<double> light(static_cast<size_t>(size) * size, 200.0);

    // Stars scattered over the frame; the first is far beyond full well.
    const int nstars = std::max(4, size * size / 8192);
    for (int s = 0; s < nstars; ++s) {
        const double peak = s == 0 ? 400000.0 : 1000.0 + 20000.0 * random.uniform();
        const double sigma = 1.3 + 1.2 * random.uniform();
        add_star(light, size, 10 + random.uniform() * (size - 20), 10 + random.uniform() * (size - 20),
                 peak, sigma);
    }

    // Photon noise in electrons, read noise, then the full well.
    Scene scene{size, std::vector<double>(light.size()), std::vector<double>(light.size(), 0.0)};
    for (size_t p = 0; p < light.size(); ++p) {
        const double electrons = light[p] * gain;
        const double noisy = electrons + std::sqrt(electrons) * random.normal() + readnoise * random.normal();
        scene.frame[p] = noisy / gain;
    }

    // Cosmic rays: singles, 2x2-ish clusters and short tracks.
    const int nhits = std::max(36, size * size / 1800);
    for (int h = 0; h < nhits; ++h) {
        int r = 3 + random.below(size - 6), c = 3 + random.below(size - 6);
        const double energy = 300.0 + 3000.0 * random.uniform();
        int length = 1, dr = 0, dc = 0;
        switch (h % 3) {
        case 0:
            break;                       // single pixel
        case 1:                          // small cluster
            length = 2 + random.below(3);
            dr = random.below(2);
            dc = 1 - dr;
            break;
        default:                         // short track
            length = 3 + random.below(6);
            dr = random.below(3) - 1;
            dc = dr == 0 ? 1 : random.below(3) - 1;
            break;
        }
        for (int k = 0; k < length; ++k, r += dr, c += dc) {
            if (r < 0 || r >= size || c < 0 || c >= size)
                break;
            const double deposit = energy * (0.5 + random.uniform());
            scene.hits[r * size + c] += deposit;
            scene.frame[r * size + c] += deposit;
        }
    }
    for (double &v : scene.frame)
        v = std::min(v, full_well);
    return scene;
}

}  // namespace

int main(int argc, char **argv)
{
    const int size = argc > 1 ? std::atoi(argv[1]) : 256;
    if (size < 16 || size > 16384) {
        std::fprintf(stderr, "usage: %s [size]   (16 to 16384, default 256)\n", argv[0]);
        return 2;
    }
    Scene scene = make_scene(size);
    const size_t npixels = scene.frame.size();
    std::vector<double> cleaned(npixels);
    std::vector<int32_t> mask(npixels), saturated(npixels);

    lacosmics__cy(scene.frame.data(), cleaned.data(), mask.data(), saturated.data(), size, size,
                  gain, readnoise, 4.5, 0.5, 1.0, 60000.0, 0, 4);

    size_t flagged = 0, hit_pixels = 0, found = 0, false_detections = 0, saturated_area = 0;
    size_t hits_in_saturation = 0, false_on_border = 0;
    for (size_t p = 0; p < npixels; ++p) {
        const size_t r = p / size, c = p % size;
        const bool border = r < 2 || c < 2 || r + 2 >= static_cast<size_t>(size) ||
                            c + 2 >= static_cast<size_t>(size);
        const bool hit = scene.hits[p] > 0.0;
        flagged += mask[p] != 0;
        saturated_area += saturated[p] != 0;
        if (hit && saturated[p])
            ++hits_in_saturation;
        else if (hit)
            ++hit_pixels;
        found += hit && !saturated[p] && mask[p] != 0;
        false_detections += !hit && mask[p] != 0;
        false_on_border += !hit && mask[p] != 0 && border;
    }
    std::printf("frame: %d x %d pixels, gain %.1f, read noise %.1f e\n", size, size, gain, readnoise);
    std::printf("flagged pixels:            %zu\n", flagged);
    std::printf("injected hit pixels:       %zu (plus %zu inside the saturation mask)\n", hit_pixels,
                hits_in_saturation);
    std::printf("hit pixels found:          %zu (recall %.1f%%)\n", found,
                hit_pixels ? 100.0 * found / hit_pixels : 0.0);
    std::printf("false detections:          %zu (%zu of them within 2 pixels of the frame edge)\n",
                false_detections, false_on_border);
    std::printf("saturated area:            %zu pixels\n", saturated_area);
    return 0;
}
