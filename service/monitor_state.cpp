// The monitor's process-wide variables. The main thread sets the segment addresses during
// start-up and the control thread the own pid at its start, each before any thread that reads
// them exists; afterwards they are only read (see monitor.h).
#include "service/monitor.h"

const char resource_name[qvx_name_size] = "QVXHLM01.QVXNODE";

const char* program_name = nullptr;
qvx_nib_segment* nib_segment = nullptr;
qvx_node_data* node_data = nullptr;
int32_t own_pid = 0;

std::atomic<int32_t> command_block_ready{0};
