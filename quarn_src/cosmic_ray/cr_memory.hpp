// cr_memory.hpp - what one cosmic-ray rejection keeps from one iteration to
// the next and the memory that its stages reuse, in one block of scratch.
#ifndef QUARN_CR_MEMORY_HPP
#define QUARN_CR_MEMORY_HPP

#include "cosmic_ray/cr_state.hpp"
#include "primitives/scratch.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quarn {

// The records of cr_state.hpp over the memory of one call.  The driver
// (lacosmics.cpp) hands them to the stages.
struct CrState {
    CrBands bands;
    double *frame = nullptr;  // data_in: the frame of the current iteration

    // Kept from one iteration to the next.
    Significance significance;  // after the cleaning of the last iteration,
                                // its values hold the replacements
    LabelImage label;
    PixelBits selection;         // pixels that this iteration recomputes
    PixelBits candidate;         // candidates, then those passing fine structure
    ResidualBits residual_bits;
    PixelBits saturated;         // near saturated stars (iteration 1)

    // Reused by the stages, as the driver hands them out.
    PixelBits shared_bits;
    PixelBits affected;
    CandidateResiduals candidate_residuals;
    BandBuffers band_buffers;

    // Every plane of bits above, each of which the scratch gives its own
    // memory.
    auto bit_planes()
    {
        return std::array{&selection,
                          &candidate,
                          &residual_bits.above_sigclip,
                          &residual_bits.above_sigfrac,
                          &significance.significant,
                          &saturated,
                          &shared_bits,
                          &affected};
    }
};

// Planes of PixelBits in a CrState.
constexpr std::size_t cr_bit_planes = std::tuple_size_v<decltype(CrState{}.bit_planes())>;

struct ScratchDeleter {
    void operator()(void *block) const noexcept { scratch_free(block); }
};

// The kept state of one call in one block of scratch memory: the
// significance (unless the caller's memory holds it), the bit planes, the
// label image, the band buffers of the workers and the candidate
// residuals, each aligned for its element type.  About 2 bytes per pixel (5
// beyond 255 iterations), 8 more with the significance, 8 for the candidate
// residuals (of which only as many pages are ever touched as the
// candidates fill), and the band buffers: six rows more than a piece of
// the fine-structure test, which has at most the average rows of a band
// and most_fine_structure_rows, per worker; at most about 10 bytes per
// pixel together, since there are at most nrows / (2 large_structure_rows)
// bands.
class CrMemory {
public:
    // significance: nrows x ncols doubles for the significance, or null to
    // take them from the block.  The rows go in row_bands bands.
    CrMemory(int32_t nrows, int32_t ncols, int32_t niter, int workers, int row_bands,
             double *significance);

    bool allocated() const { return block_ != nullptr; }
    CrState &state() { return state_; }
    void release() { block_.reset(); }

private:
    std::unique_ptr<void, ScratchDeleter> block_;
    CrState state_;
};

}  // namespace quarn

#endif
