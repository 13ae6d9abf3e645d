// A client process of the soak: what it runs right after the fork, with the node mapped as in
// the soak. It registers through the client library as any client program does, reports each
// step to the soak, and then follows its plan until it ends or the soak kills it.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "middleware/qvx.h"
#include "node/client.h"
#include "node/segment.h"
#include "node/watching.h"
#include "tests/soak/soak.h"

namespace {

int report_to = -1;
int32_t my_index = 0;

void report(int32_t kind, int32_t rc, uint32_t handle) {
    client_report r{my_index, kind, rc, handle, wall_us()};
    ssize_t n;
    do {
        n = write(report_to, &r, sizeof r);
    } while (n < 0 && errno == EINTR);
}

// Whether the monitor keeps the handle in none of its ACBs (a full table): as `qvxnode run`
// tells it, from the node's mirror of the table.
bool unwatched(uint32_t handle) {
    if (handle == qvx_no_monitor_handle) {
        return false; // waits for adoption: no monitor has seen it yet
    }
    node_segment* seg = node_attach(false);
    if (seg == nullptr || QVX_REQ_SEM(&seg->nib.semaphore, 2000) != 0) {
        return false;
    }
    bool aside = node_watch_unwatched(seg, handle);
    QVX_REL_SEM(&seg->nib.semaphore);
    return aside;
}

void sleep_ms(int32_t ms) {
    timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

} // namespace

const char* plan_name(int32_t kind) {
    switch (kind) {
    case plan_exit:
        return "ends on its own";
    case plan_kill:
        return "killed";
    case plan_kill_early:
        return "killed early";
    case plan_detach_exit:
        return "deregisters, ends on its own";
    case plan_detach_kill:
        return "deregisters, killed";
    case plan_hold_semaphore:
        return "killed holding the NIB semaphore";
    default:
        return "?";
    }
}

std::string client_name(int32_t index) {
    char name[32];
    std::snprintf(name, sizeof name, "S%07d.QVXNODE", static_cast<int>(index % 10000000));
    return name;
}

int32_t client_of_name(const std::string& name) {
    int index = -1;
    char tail[16] = "";
    if (name.size() != 16 || std::sscanf(name.c_str(), "S%7d%15s", &index, tail) != 2 ||
        std::strcmp(tail, ".QVXNODE") != 0) {
        return -1;
    }
    return index;
}

void client_main(int32_t index, const client_plan& plan, int report_fd,
                 const std::vector<int>& close_fds, int32_t life_limit_ms) {
    // Whatever happens to the soak, no client outlives it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    for (int fd : close_fds) {
        close(fd);
    }
    report_to = report_fd;
    my_index = index;
    auto pid = static_cast<int32_t>(getpid());

    report(report_begin, 0, 0);
    uint32_t handle = 0;
    int32_t rc = client_attach(client_name(index).c_str(), pid, &handle);
    report(report_attached, rc, handle);
    if (rc == 0 && unwatched(handle)) {
        report(report_unwatched, 0, handle);
    }
    if (rc == 0 && plan.kind == plan_hold_semaphore) {
        qvx_nib_segment* nib = nullptr;
        int32_t held = QVX_LOCNIB_SEG(32, &nib);
        if (held == 0) {
            held = QVX_REQ_SEM(nib->semaphore, qvx_no_limit);
        }
        report(report_holding, held, 0);
        sleep_ms(life_limit_ms); // the soak kills it
        _exit(0);
    }
    sleep_ms(plan.first_ms);
    if (rc == 0 && (plan.kind == plan_detach_exit || plan.kind == plan_detach_kill)) {
        report(report_detach, 0, 0);
        report(report_detached, client_detach(pid), 0);
        sleep_ms(plan.second_ms);
    }
    if (plan.kind == plan_exit || plan.kind == plan_detach_exit) {
        report(report_exiting, 0, 0);
        _exit(0);
    }
    sleep_ms(life_limit_ms); // the soak kills it before
    _exit(0);
}
