// The helper process of the test fixture (child.h). With "exit N" it exits at once with status
// N. Otherwise it reads its standard input, a pipe from the test, until the pipe's end: it runs
// until the test ends it, and ends by itself when the test is gone. Started from a terminal, it
// says what it is instead of waiting for the terminal's end of input.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#else
#include <unistd.h>
#endif

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "exit") == 0) {
        return std::atoi(argv[2]);
    }
    if (isatty(0)) {
        std::fprintf(stderr, "test_child_program is a helper process of the tests: they start it "
                             "with a pipe as its standard input (or with: exit N)\n");
        return 2;
    }
    char buffer[64];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    return 0;
}
