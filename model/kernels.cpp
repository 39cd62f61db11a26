// The fast kernels and their dispatch, compiled once for every translation unit of a generated
// network (which is built with VEXA_SEPARATE_KERNELS).
#include "kernels/linked"
