// Windows: the service control manager. `qvxnode service install` registers the node's keeper as
// a service, "qvxnode@NAME" (NAME: the node directory's last component), that starts
// automatically and runs "qvxnode.exe :service DIR MONITOR"; its recovery actions restart it
// after a failure, so that the manager alone restarts, as systemd does on Linux, and the keeper
// runs without restarts of its own. Started so, the process is the node's keeper in the
// foreground, and the service's stop control is the keeper's orderly stop. A keeper started by
// `qvxnode start` has no service manager: the reports below then do nothing.
#include "tools/service_manager.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "node/directory.h"
#include "node/win32/command_line.h"
#include "node/win32/reason.h"
#include "tools/host.h"
#include "tools/launch.h"
#include "tools/qvxnode.h"

namespace {

constexpr const char* service_word = ":service"; // no command of qvxnode

SERVICE_STATUS_HANDLE status_handle = nullptr;
SERVICE_STATUS current{};
std::string service_node;
std::string service_monitor;

void report(DWORD state) {
    if (status_handle == nullptr) {
        return;
    }
    current.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    current.dwCurrentState = state;
    current.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    current.dwWin32ExitCode = NO_ERROR;
    current.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 30000;
    current.dwCheckPoint =
        state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : current.dwCheckPoint + 1;
    SetServiceStatus(status_handle, &current);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
    switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        report(SERVICE_STOP_PENDING);
        launch_note_stop();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, char**) {
    status_handle = RegisterServiceCtrlHandlerExA("", control, nullptr);
    report(SERVICE_START_PENDING);
    // A service has no console: the keeper's lines go to the node's monitor.out.
    char out[node_path_size];
    node_file(out, sizeof out, node_monitor_output_file);
    std::freopen("NUL", "r", stdin);
    std::freopen(out, "a", stdout);
    std::freopen(out, "a", stderr);
    std::exit(start_monitor(service_monitor.c_str(), restart_never, true));
}

std::string reason(DWORD error) {
    char text[512];
    win32_reason(text, sizeof text, "", "", error);
    return text + 3; // past " : ", the empty what and path
}

std::string own_program() {
    char self[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    return n > 0 && n < sizeof self ? std::string(self, n) : "";
}

// "qvxnode@NAME", NAME the node directory's last component.
std::string service_name() {
    std::string dir = node_directory();
    while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) {
        dir.pop_back();
    }
    size_t slash = dir.find_last_of("\\/:");
    return "qvxnode@" + (slash == std::string::npos ? dir : dir.substr(slash + 1));
}

// Restarts after a failure: 1 s, 1 s, then 5 s; the count starts again after 30 s without one.
bool set_recovery(SC_HANDLE service) {
    SC_ACTION actions[3] = {
        {SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 1000}, {SC_ACTION_RESTART, 5000}};
    SERVICE_FAILURE_ACTIONSA failure{};
    failure.dwResetPeriod = 30;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    return ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) != 0;
}

int install(SC_HANDLE manager, const std::string& name) {
    const char* monitor = default_monitor_path();
    if (monitor == nullptr) {
        fail("service", "no monitor program: no qvxhlm01.exe beside qvxnode.exe or on PATH");
    }
    std::string line;
    win32_add_argument(line, own_program());
    win32_add_argument(line, service_word);
    win32_add_argument(line, node_directory());
    win32_add_argument(line, monitor);
    std::string display = "Exit-cleanup monitor of node " + std::string(node_directory());
    SC_HANDLE service =
        CreateServiceA(manager, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                       line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) {
        fail("service", "cannot register the service %s: %s", name.c_str(),
             reason(GetLastError()).c_str());
    }
    bool recovery = set_recovery(service);
    DWORD error = GetLastError();
    CloseServiceHandle(service);
    if (!recovery) {
        fail("service", "registered %s, but not its recovery actions: %s", name.c_str(),
             reason(error).c_str());
    }
    std::printf("%s\n", name.c_str());
    return exit_done;
}

int remove(SC_HANDLE manager, const std::string& name) {
    SC_HANDLE service = OpenServiceA(manager, name.c_str(), DELETE | SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        fail("service", "no service %s: %s", name.c_str(), reason(GetLastError()).c_str());
    }
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED) {
        CloseServiceHandle(service);
        fail("service", "the service %s runs: stop it first (net stop %s)", name.c_str(),
             name.c_str());
    }
    bool removed = DeleteService(service) != 0;
    DWORD error = GetLastError();
    CloseServiceHandle(service);
    if (!removed) {
        fail("service", "cannot remove the service %s: %s", name.c_str(), reason(error).c_str());
    }
    std::printf("%s\n", name.c_str());
    return exit_done;
}

} // namespace

void manager_ready(const char*) {
    report(SERVICE_RUNNING);
}

void manager_status(const char*) {}

void manager_stopping(const char*) {
    if (current.dwCurrentState != SERVICE_STOPPED) {
        report(SERVICE_STOP_PENDING);
    }
}

// Only an orderly end reports the service stopped: after a failure the process ends without
// that report, which the manager counts as the service's failure, and its recovery actions
// restart it (the failure-actions flag for a stop with an exit status is not needed).
void manager_stopped(int status) {
    if (status == 0) {
        report(SERVICE_STOPPED);
    }
}

bool manager_present() {
    return status_handle != nullptr;
}

int32_t manager_watchdog_interval_ms() {
    return 0; // the service control manager has no watchdog: its recovery acts on the end
}

void manager_watchdog() {}

int manager_service_command(const char* verb) {
    bool installing = std::strcmp(verb, "install") == 0;
    if (!installing && std::strcmp(verb, "remove") != 0) {
        usage_error("service", "takes install or remove: %s", verb);
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        fail("service", "cannot open the service control manager: %s",
             reason(GetLastError()).c_str());
    }
    std::string name = service_name();
    int status = installing ? install(manager, name) : remove(manager, name);
    CloseServiceHandle(manager);
    return status;
}

void manager_service_entry(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], service_word) != 0) {
        return;
    }
    host_set_environment("QVX_NODE_DIR", argv[2]);
    service_node = argv[2];
    service_monitor = argv[3];
    char empty[] = "";
    SERVICE_TABLE_ENTRYA table[] = {{empty, service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) {
        std::fprintf(stderr, "qvxnode: service: not started by the service control manager: %s\n",
                     reason(GetLastError()).c_str());
        std::exit(exit_failure);
    }
    std::exit(exit_done);
}
