/*
 * Hands the process arguments to npsimu_main and returns its result.
 */
#include "npsimu/npsimu.h"

int main(int argc, char **argv) { return npsimu_main(argc, argv); }
