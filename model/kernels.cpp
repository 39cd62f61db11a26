// The kernel picks and the dispatch tables, linked by everything that runs the operators; the
// kernels themselves are instantiated in the units written from kernel_unit.cpp.in.
#include "kernels/linked"
