// Entry of VeltoOut: takes the command line, returns the exit code.
#pragma once

int export_main(int argc, char** argv);
