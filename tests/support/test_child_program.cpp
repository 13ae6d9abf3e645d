// The helper process of the test fixture (child.h). With "exit N" it exits at once with status
// N. Otherwise it reads its standard input, a pipe from the test, until the pipe's end: it runs
// until the test ends it, and ends by itself when the test is gone.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "exit") == 0) {
        return std::atoi(argv[2]);
    }
    char buffer[64];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    return 0;
}
