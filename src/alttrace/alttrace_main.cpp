/*
 * Hands the arguments to alttrace_main and exits with its result.
 */
#include "alttrace/alttrace.h"

int main(int argc, char **argv) { return alttrace_main(argc, argv); }
