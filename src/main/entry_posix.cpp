// The Linux entry: arguments and environment are ignored, nothing is printed.
#include "run.hpp"

int main() {
    const auto fs = formrow::fileio::make_native_file_system();
    return formrow::meld(*fs);
}
