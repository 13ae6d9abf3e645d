// Prints its arguments separated by spaces and a line feed, as echo does, on both targets: the
// command that tool tests run through `qvxnode run`.
#include <cstdio>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::printf(i > 1 ? " %s" : "%s", argv[i]);
    }
    std::printf("\n");
    return 0;
}
