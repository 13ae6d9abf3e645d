// Linux: systemd's notification protocol, written here rather than linked from libsystemd: one
// datagram of newline-separated KEY=VALUE assignments to the AF_UNIX socket that $NOTIFY_SOCKET
// names (a path, or an abstract name when it starts with '@'). The protocol is a stable interface
// of a few lines, and the package then needs no library beyond libc.
#include "tools/service_manager.h"

#include "tools/qvxnode.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The socket's address; false when $NOTIFY_SOCKET names none that can be used.
bool notify_address(sockaddr_un* address, socklen_t* length) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@')) {
        return false;
    }
    size_t size = std::strlen(name);
    if (size < 2 || size >= sizeof address->sun_path) {
        return false;
    }
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, name, size);
    if (name[0] == '@') {
        address->sun_path[0] = '\0'; // abstract: the name is not nul-terminated
    }
    *length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (name[0] == '@' ? 0 : 1));
    return true;
}

void send_notification(const std::string& text) {
    sockaddr_un address;
    socklen_t length = 0;
    if (!notify_address(&address, &length)) {
        return;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // A notification that cannot be sent is lost: the manager then sees the keeper as it was.
    ssize_t sent = sendto(fd, text.data(), text.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), length);
    (void)sent;
    close(fd);
}

// STATUS= is one line: a line feed would start another assignment.
std::string status_line(const char* status) {
    std::string line = "STATUS=";
    for (const char* c = status; *c != '\0'; ++c) {
        line += *c == '\n' ? ' ' : *c;
    }
    return line;
}

} // namespace

void manager_ready(const char* status) {
    send_notification("READY=1\n" + status_line(status));
}

void manager_status(const char* status) {
    send_notification(status_line(status));
}

void manager_stopping(const char* status) {
    send_notification("STOPPING=1\n" + status_line(status));
}

bool manager_present() {
    sockaddr_un address;
    socklen_t length = 0;
    return notify_address(&address, &length);
}

int32_t manager_watchdog_interval_ms() {
    // $WATCHDOG_PID, when set, names the process the watchdog is for: a child does not inherit it.
    const char* pid = std::getenv("WATCHDOG_PID");
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (usec == nullptr || (pid != nullptr && std::strtol(pid, nullptr, 10) != getpid())) {
        return 0;
    }
    char* end = nullptr;
    long long value = std::strtoll(usec, &end, 10);
    if (end == usec || *end != '\0' || value <= 0) {
        return 0;
    }
    long long half_ms = value / 2000;
    return half_ms < 1 ? 1 : half_ms > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(half_ms);
}

void manager_watchdog() {
    send_notification("WATCHDOG=1");
}

void manager_stopped(int) {}

int manager_service_command(const char*) {
    usage_error("service",
                "the service control manager is Windows's; on Linux the package's systemd unit "
                "runs the keeper: systemctl enable --now qvxnode@NAME");
}

void manager_service_entry(int, char**) {}
