// The Linux entry: arguments and environment are ignored, nothing is printed.
#include "main/run.hpp"

int main() {
    const auto fs = formrow::platform::make_native_file_system();
    return formrow::process_saved_mail(*fs);
}
