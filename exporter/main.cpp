/*
 * Process entry point; a run that reaches its end exits with 1, not 0.
 */
#include "exporter/entry.h"

int main(int argc, char** argv) { return export_main(argc, argv); }
