#include <cstdlib>

#include "main/main_routine.hpp"

int main() {
    using namespace wrenfold;
    // The window arrives with the desktop shell; until then the program starts
    // the launcher's services, and ends in order.
    auto guard = main::start_launcher();
    main::shut_down();
    return EXIT_SUCCESS;
}
