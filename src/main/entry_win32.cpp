// The Windows entry of a graphical-subsystem program that never creates a window or a
// console: the command line is ignored, and the run's status becomes the exit code.
#include "main/run.hpp"

#include <windows.h>

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*command_line*/,
                   int /*show*/) {
    const auto fs = formrow::platform::make_native_file_system();
    return formrow::process_saved_mail(*fs);
}
