/*
 * Hands the process arguments to quorvel_main and returns its exit code.
 */
#include "lifecycle/quorvel_main.h"

int main(int argc, char** argv) { return quorvel::lifecycle::quorvel_main(argc, argv); }
