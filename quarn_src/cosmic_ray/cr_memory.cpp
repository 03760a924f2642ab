// cr_memory.cpp - lays out the kept state of one cosmic-ray rejection in one
// block of scratch memory.
#include "cosmic_ray/cr_memory.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quarn {

namespace {

// Fresh memory is mapped page by page as it is first written, and for the
// tens of megabytes of a large frame mapping small pages takes about as
// long as a whole-frame median.  Where the system has large pages, they
// are asked for (a hint: nothing depends on whether it is taken); the
// parts of a range beyond its first and its last boundary of a large page
// take small pages, so a large range is laid out from such a boundary.
constexpr std::size_t large_page = std::size_t{2} << 20;

void ask_for_large_pages(void *block, std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + page - 1) / page * page;
    const std::uintptr_t end = (start + bytes) / page * page;
    if (end > first)
        madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

// Maps the large pages of [block, block + bytes) from the calling thread,
// writing the first byte of each back unchanged.  On a virtual machine a
// worker's first write to a fresh large page can stall it for ten
// milliseconds: the system hands the worker's core a free page that the
// host has taken back and must map again.  The calling thread, which freed
// the memory of the previous call, gets those pages back still mapped, in
// a tenth of a millisecond or less.  For the scratch only: the outputs, up
// to 16 bytes a pixel, are mapped by the workers that first write them,
// since mapping them from one thread takes longer than the workers' stalls.
void map_large_pages_here(void *block, std::size_t bytes)
{
    volatile unsigned char *const bytes_of = static_cast<volatile unsigned char *>(block);
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
    for (std::size_t at = 0; at < bytes;
         at = (start + at) / large_page * large_page + large_page - start)
        bytes_of[at] = bytes_of[at];
}

}  // namespace

CrMemory::CrMemory(int32_t nrows, int32_t ncols, int32_t niter, int workers, int row_bands,
                   double *significance)
{
    const std::size_t npixels = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
    const std::size_t plane_words = PixelBits::words_for(nrows, ncols);
    // Pieces of the fine-structure test of equal height, the fewest
    // that a band of the average height needs with at most
    // most_fine_structure_rows rows; longer bands take more pieces.
    const std::int64_t band_height = (std::int64_t{nrows} + row_bands - 1) / row_bands;
    const std::int64_t pieces =
        (band_height + most_fine_structure_rows - 1) / most_fine_structure_rows;
    const int32_t piece_rows = static_cast<int32_t>(
        pieces < 1 ? 1 : (band_height + pieces - 1) / pieces);
    const std::size_t band_rows = std::min<std::size_t>(nrows, piece_rows + 6);
    const std::size_t band_size = band_rows * static_cast<std::size_t>(ncols);
    const std::size_t bytes_per_pixel = (significance ? 0 : sizeof(double)) +
                                        sizeof(double) + LabelImage::bytes_per_pixel(niter);
    constexpr std::size_t bytes_per_plane_word = cr_bit_planes * sizeof(PixelBits::Word);
    if (npixels > SIZE_MAX / 4 / bytes_per_pixel ||
        plane_words > SIZE_MAX / 4 / bytes_per_plane_word ||
        band_size > SIZE_MAX / 4 / sizeof(double) / static_cast<std::size_t>(workers))
        return;
    // The dense parts first, from a large-page boundary and advised to
    // take large pages: every pixel's bits and label are written (and
    // its significance where the block holds it), and the band buffers
    // are written over and over, on small pages a fault per page and
    // worker in every call.  The candidate residuals, of which only parts
    // are written, follow on small pages: a large page is mapped whole at
    // its first write, and mapping one can wait for the system to free
    // one up.
    const std::size_t label_bytes = npixels * LabelImage::bytes_per_pixel(niter);
    const std::size_t band_buffer_bytes =
        band_size * static_cast<std::size_t>(workers) * sizeof(double);
    const std::size_t dense_bytes = (significance ? 0 : npixels * sizeof(double)) +
                                    plane_words * bytes_per_plane_word + label_bytes +
                                    alignof(double) - 1 + band_buffer_bytes;
    const std::size_t sparse_bytes = npixels * sizeof(double);
    const std::size_t alignment = dense_bytes >= large_page ? large_page : alignof(double);
    block_.reset(scratch_alloc(alignment - 1 + dense_bytes + alignof(double) - 1 +
                               sparse_bytes + 1));
    if (!block_)
        return;
    char *next = static_cast<char *>(block_.get());
    auto take = [&next](std::size_t bytes, std::size_t align) {
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(next);
        char *part = next + (align - at % align) % align;
        next = part + bytes;
        return part;
    };
    state_.bands.nrows = nrows;
    state_.bands.ncols = ncols;
    state_.bands.row_bands = row_bands;
    char *const dense = take(0, alignment);
    ask_for_large_pages(dense, dense_bytes);
    if (workers > 1)
        map_large_pages_here(dense, dense_bytes);
    state_.significance.values =
        significance ? significance
                     : reinterpret_cast<double *>(take(npixels * sizeof(double), 1));
    for (PixelBits *plane : state_.bit_planes())
        *plane = PixelBits(reinterpret_cast<PixelBits::Word *>(
                               take(plane_words * sizeof(PixelBits::Word), 1)),
                           nrows, ncols);
    state_.label = LabelImage(take(label_bytes, 1), niter);
    state_.band_buffers.band_size = band_size;
    state_.band_buffers.fine_structure_rows = piece_rows;
    state_.band_buffers.memory =
        reinterpret_cast<double *>(take(band_buffer_bytes, alignof(double)));
    state_.candidate_residuals = CandidateResiduals(
        reinterpret_cast<double *>(take(npixels * sizeof(double), 1)), ncols);
}

}  // namespace quarn
