/* A C program using the shared library through its public header. */
#include "quarn.h"

#include <stdio.h>

int main(void)
{
    double vals[3] = {3.0, 1.0, 2.0};
    double pixels[4] = {1.0, 2.0, 3.0, 5.0};
    double returned[2] = {0.0, 0.0};

    if (heapMedian3(vals, 3) != 2.0) {
        fprintf(stderr, "heapMedian3 gave the wrong median\n");
        return 1;
    }
    sigma_clip_mean__cy(pixels, 2, 2, returned, 3, 3.0);
    if (returned[0] != 1.5 || returned[1] != 4.0) {
        fprintf(stderr, "sigma_clip_mean__cy gave %g %g\n", returned[0], returned[1]);
        return 1;
    }
    return 0;
}
