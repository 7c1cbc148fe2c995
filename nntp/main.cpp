/*
 * Starts the program: nntpd_main gets the arguments and gives the exit status.
 */
#include "nntp/nntp.h"

int main(int argc, char** argv) { return nntp::nntpd_main(argc, argv); }
