// The program qvxhlm01: the exit-cleanup monitor of the node.
#include "service/monitor.h"

int main(int argc, char** argv, char** envp) {
    return monitor_main(argc, argv, envp);
}
