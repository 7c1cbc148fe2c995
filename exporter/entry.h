// Entry of VeltoOut: takes the command line, returns the exit code.
#pragma once

[[nodiscard]] int export_main(int argc, char** argv);
