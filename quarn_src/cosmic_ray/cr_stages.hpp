// cr_stages.hpp - the stages of one iteration of the cosmic-ray rejection,
// in the order lacosmics.cpp runs them: detection (cr_detect.cpp) and
// cleaning (cr_clean.cpp), over the state of cr_state.hpp.
#ifndef QUARN_CR_STAGES_HPP
#define QUARN_CR_STAGES_HPP

#include "cosmic_ray/cr_state.hpp"

#include <cstdint>
#include <cstdio>

namespace quarn {

// Iteration 1 (first == true) computes every pixel; later iterations the
// selection.  In order:

// The significance and its bit in significant of every pixel in iteration
// 1, with the saturation seeds when the saturation limit is positive; in
// later iterations of the pixels to recompute (those whose 5x5 window
// holds a pixel replaced by the previous iteration).
void compute_significance(CrState &state, const CrParameters &parameters, bool first);

// Iteration 1: saturated = the 7x7 boxes around the seeds.
void mark_saturated_stars(CrState &state);

// The two residual bits and the candidates of every selected pixel, and the
// residuals of the selected candidates, which go into affected.  Only the
// significant pixels need the median of the significance around them.
void remove_large_structure(CrState &state, const CrParameters &parameters);

// Rejects the selected candidates that look like the sharp cores of stars.
// Shares the rows among the workers as remove_large_structure does, whose
// residuals and selected candidates it reads.
void fine_structure_test(CrState &state, const CrParameters &parameters);

// The two growth passes: fills affected; returns the number of its pixels.
int64_t grow_detections(CrState &state);

// Replaces every affected pixel by the median of its good neighbours and
// labels it `iteration`.  Not last: the value goes into the frame, the 7x7
// boxes around the replaced pixels become the next selection and their 5x5
// boxes the pixels to recompute.  Last: the value goes into significance,
// the frame is left alone.
void clean_detections(CrState &state, int32_t iteration, bool last, bool verbose);

// A progress line without arguments, followed by a newline.
inline void progress(bool verbose, const char *line)
{
    if (verbose)
        std::puts(line);
}

}  // namespace quarn

#endif
