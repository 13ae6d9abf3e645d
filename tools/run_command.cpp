// qvxnode run: CMD as a client of the node, registered with the monitor, then run in the same
// process (Linux) or as a child that waits to run (Windows, tools/launch.h).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "node/rc.h"
#include "node/client.h"
#include "node/entries.h"
#include "node/mapping.h"
#include "node/watching.h"
#include "tools/launch.h"
#include "tools/log_words.h"
#include "tools/qvxnode.h"

namespace {

// The file that running CMD executes, found as a shell finds it (tools/launch.h). Fails as a
// shell does: 127 when there is no such command, 126 when it is there but cannot be run.
std::string command_path(const char* command, const char* cmd) {
    launch_found found = launch_find_command(cmd);
    if (found.status == 0) {
        return found.path;
    }
    std::fflush(stdout);
    if (found.command_not_found) {
        std::fprintf(stderr, "qvxnode: %s: %s: command not found\n", command, cmd);
    } else {
        std::fprintf(stderr, "qvxnode: %s: cannot run %s: %s\n", command, cmd, found.why.c_str());
    }
    std::exit(found.status);
}

// What run tells about its own registration when the monitor will not watch it.
void tell_watch_state(const char* command, node_segment* seg, int32_t pid, const char* name,
                      uint32_t handle) {
    if (handle == qvx_no_monitor_handle) {
        notice(command,
               "no monitor serves this node: pid %d (%s) waits for adoption at the monitor's "
               "next start",
               static_cast<int>(pid), name);
        return;
    }
    if (QVX_REQ_SEM(&seg->nib.semaphore, 2000) != node_ok) {
        return; // the registration stands; only its watch state goes untold
    }
    static node_watch_view view;
    node_watch_read(seg, &view);
    node_watch_state state = watch_unknown;
    qvx_process_entry* entry = nullptr;
    if (node_find_entry(seg, pid, entry_living, &entry) == node_ok && entry != nullptr) {
        state = node_entry_watch(seg, view, *entry, true);
    }
    QVX_REL_SEM(&seg->nib.semaphore);
    std::string full = "the monitor's table is full (" + acb_table_words() + ")";
    const char* why = nullptr;
    switch (state) {
    case watch_table_full:
        why = full.c_str();
        break;
    case watch_no_watcher:
        why = "the monitor could not set up a watcher for it";
        break;
    case watch_shut_down:
        why = "the monitor's watching was shut down by command 3";
        break;
    default:
        return;
    }
    notice(command,
           "pid %d (%s) is registered (monitor handle %d) but not watched: %s; its end will not "
           "be cleaned up",
           static_cast<int>(pid), name, static_cast<int>(handle), why);
}

} // namespace

int cmd_run(const command_line& line) {
    const char* command = "run";
    const std::vector<char*>& cmd_words = line.operands;
    if (cmd_words.empty()) {
        usage_error(command, "no command to run");
    }
    std::string name = line.name != nullptr ? line.name : name_from_program(cmd_words[0]);
    check_name(command, name.c_str());
    node_segment* seg = attach_or_fail(command);
    // Found first, so that a command that cannot run is never registered.
    std::string path = command_path(command, cmd_words[0]);
    // Linux: this process, which becomes CMD; Windows: CMD as a child that waits to run.
    run_child child;
    int status = 0;
    std::string why;
    if (!run_prepare(path, cmd_words, &child, &status, &why)) {
        std::fprintf(stderr, "qvxnode: %s: cannot run %s: %s\n", command, cmd_words[0],
                     why.c_str());
        return status;
    }
    uint32_t handle = 0;
    int32_t pid = child.pid;
    int32_t rc = client_attach(name.c_str(), pid, &handle);
    if (rc != node_ok) {
        run_abandon(child);
        fail(command, "cannot register %s: %s", name.c_str(), client_why());
    }
    tell_watch_state(command, seg, pid, name.c_str(), handle);
    int ended = run_command(child, path, cmd_words, &status, &why);
    if (ended >= 0) {
        return ended;
    }
    client_detach(pid);
    std::fprintf(stderr, "qvxnode: %s: cannot run %s: %s\n", command, cmd_words[0], why.c_str());
    return status;
}
