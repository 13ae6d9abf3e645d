// Telling the service manager that runs the keeper how the node's monitor goes. Linux: systemd's
// notification datagrams on $NOTIFY_SOCKET (READY=1, STATUS=, STOPPING=1, WATCHDOG=1); Windows:
// the service control manager, when the keeper runs as a service (qvxnode service install).
// Without a service manager every call does nothing. The keeper's thread only.
#pragma once

#include <cstdint>

// The monitor serves: the service is up.
void manager_ready(const char* status);
// One line of the keeper's state.
void manager_status(const char* status);
// The keeper stops the monitor.
void manager_stopping(const char* status);
// Whether a service manager runs this process and expects its notifications.
bool manager_present();
// How often the watchdog expects a ping, in milliseconds (half of what it allows); 0 when no
// watchdog is set for this process.
int32_t manager_watchdog_interval_ms();
// The monitor was found serving just now: the watchdog's ping.
void manager_watchdog();
