// Windows: the service control manager, when the keeper runs as the service that
// `qvxnode service install` registered (tools/win32/service.cpp reports to it); a keeper started
// by `qvxnode start` has no service manager and these calls do nothing.
#include "tools/service_manager.h"

#include "tools/win32/service.h"

void manager_ready(const char*) {
    service_report_running();
}

void manager_status(const char*) {}

void manager_stopping(const char*) {
    service_report_stopping();
}

bool manager_present() {
    return service_running_as_service();
}

int32_t manager_watchdog_interval_ms() {
    return 0; // the service control manager has no watchdog: recovery acts on the end alone
}

void manager_watchdog() {}
