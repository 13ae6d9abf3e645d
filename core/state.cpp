// The monitor's process-wide variables (see state.h for who writes them, and when).
#include "core/state.h"

const char resource_name[qvx_name_size] = "QVXHLM01.QVXNODE";

const char* program_name = nullptr;
qvx_nib_segment* nib_segment = nullptr;
list_region nib_region = {0, 0};
qvx_node_data* node_data = nullptr;
int32_t own_pid = 0;
