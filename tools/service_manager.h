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
// The keeper ends with this exit status (0: a stop or an end in order; else a failure, which
// the manager's restarts act on).
void manager_stopped(int status);
// Whether a service manager runs this process and expects its notifications.
bool manager_present();
// How often the watchdog expects a ping, in milliseconds (half of what it allows); 0 when no
// watchdog is set for this process.
int32_t manager_watchdog_interval_ms();
// The monitor was found serving just now: the watchdog's ping.
void manager_watchdog();

// `qvxnode service install|remove` (Windows): registers the node's keeper as a service of the
// service control manager, or removes it. Elsewhere a usage error that names the systemd unit.
int manager_service_command(const char* verb);

// At the start of main (Windows): when the service control manager started this process as a
// node's service, it runs the keeper in the foreground and never returns.
void manager_service_entry(int argc, char** argv);
