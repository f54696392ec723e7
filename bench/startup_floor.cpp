// The floor of the start-up benchmark: linked with the libraries of
// wrenfold-headless and loaded the same way, it prints the line the launcher
// ends its start with and waits for the end of its input, as the launcher does.

#include <unistd.h>

int main() {
    static const char line[] = "{\"event\":\"launcher:start\",\"payload\":true}\n";
    if (::write(STDOUT_FILENO, line, sizeof line - 1) < 0) return 1;
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    return 0;
}
