// Entry of VeltoIn: takes the command line, returns the exit code.
#pragma once

[[nodiscard]] int import_main(int argc, char** argv);
