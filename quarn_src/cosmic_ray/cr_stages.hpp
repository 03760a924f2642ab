// cr_stages.hpp - the stages of one iteration of the cosmic-ray rejection,
// in the order lacosmics.cpp runs them: detection (cr_detect.cpp) and
// cleaning (cr_clean.cpp).  Each reads what it takes as const and writes
// what it names; the planes and buffers that a stage only works in are
// handed to it as scratch by the driver, which shows all reuse of memory.
#ifndef QUARN_CR_STAGES_HPP
#define QUARN_CR_STAGES_HPP

#include "cosmic_ray/cr_state.hpp"

#include <cstdint>
#include <cstdio>

namespace quarn {

// Iteration 1: the significance of every pixel, and with seeds the
// saturation seeds (the pixels whose 5x5 median is above the saturation
// limit, every bit written).
void compute_significance(const CrBands &bands, const CrParameters &parameters,
                          const double *frame, Significance &significance, PixelBits *seeds);

// Later iterations: the significance of the pixels in to_recompute (those
// whose 5x5 window holds a pixel replaced by the previous iteration);
// elsewhere the kept value is the current one.  Works in buffers.
void recompute_significance(const CrBands &bands, const CrParameters &parameters,
                            const double *frame, const PixelBits &to_recompute,
                            const BandBuffers &buffers, Significance &significance);

// Iteration 1: saturated = the 7x7 boxes around the seeds.
void mark_saturated_stars(const CrBands &bands, const PixelBits &seeds, PixelBits &saturated);

// The residual bits and the candidacy of every selected pixel; the selected
// candidates with their residuals.  Only the significant pixels need the
// median of the significance around them.  The other pixels keep their
// bits and candidacy.
void remove_large_structure(const CrBands &bands, const CrParameters &parameters,
                            const Significance &significance, const PixelBits &selection,
                            const PixelBits &saturated, ResidualBits &residual_bits,
                            PixelBits &candidate, SelectedCandidates &selected);

// Rejects (clears in candidate) the selected candidates that look like the
// sharp cores of stars.  Works in wanted and buffers.
void fine_structure_test(const CrBands &bands, const CrParameters &parameters,
                         const double *frame, const SelectedCandidates &selected,
                         PixelBits &wanted, const BandBuffers &buffers, PixelBits &candidate);

// The two growth passes from the candidates into affected; returns the
// number of its pixels.  Works in grown.
int64_t grow_detections(const CrBands &bands, const PixelBits &candidate,
                        const ResidualBits &residual_bits, const PixelBits &saturated,
                        PixelBits &grown, PixelBits &affected);

// Where the cleaning of an iteration that is not the last puts the pixels
// that the next one recomputes: the 7x7 boxes around the replaced pixels
// (selection) and their 5x5 boxes (to_recompute).
struct NextSelection {
    PixelBits &selection;
    PixelBits &to_recompute;
};

// Replaces every affected pixel by the median of its good neighbours in
// the frame, writing the value into replaced (which may be the frame
// itself), and labels it `iteration`.  With next, also the pixels that the
// next iteration recomputes.
void clean_detections(const CrBands &bands, int32_t iteration, const PixelBits &affected,
                      const double *frame, LabelImage &label, double *replaced,
                      const NextSelection *next, bool verbose);

// A progress line without arguments, followed by a newline.
inline void progress(bool verbose, const char *line)
{
    if (verbose)
        std::puts(line);
}

}  // namespace quarn

#endif
