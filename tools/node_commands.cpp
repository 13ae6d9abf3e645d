// qvxnode's commands of the node itself: init and destroy, enlist, sdl, start and stop (whose
// work is in monitor_control.cpp), and what they share: the node directory of the run, the
// node's segment, and resource names.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "node/name.h"
#include "node/rc.h"
#include "node/client.h"
#include "node/clock.h"
#include "node/files.h"
#include "node/listing.h"
#include "node/mapping.h"
#include "node/monitor.h"
#include "node/node.h"
#include "node/records.h"
#include "node/process.h"
#include "node/segment.h"
#include "node/sdl.h"
#include "tools/command_line.h"
#include "tools/host.h"
#include "tools/launch.h"
#include "tools/qvxnode.h"
#include "tools/snapshot.h"
#include "tools/service_manager.h"

namespace {

// The node's files, and the mark that init made the directory: destroy removes these and no
// other file, and the directory only when the mark is there.
constexpr const char* made_by_init_file = ".made-by-init";
constexpr const char* node_files[] = {node_segment_file, node_log_file,
                                      node_journal_file, node_monitor_output_file,
                                      node_old_log_file, node_old_journal_file};

std::string node_path(const char* file) {
    char path[node_path_size];
    node_file(path, sizeof path, file);
    return path;
}

bool exists(const std::string& path) {
    std::string why;
    host_file_kind kind = host_file_at(path.c_str(), &why);
    return kind == host_regular_file || kind == host_other_file;
}

// The keeper's restart policy of that name (node_restart_policy_name), if any.
bool restart_policy_of(const char* name, uint32_t* policy) {
    for (uint32_t p = 0; std::strcmp(node_restart_policy_name(p), "unknown") != 0; ++p) {
        if (std::strcmp(node_restart_policy_name(p), name) == 0) {
            *policy = p;
            return true;
        }
    }
    return false;
}

// "no or on-failure": every restart policy's name.
std::string restart_policy_names() {
    std::string names;
    for (uint32_t p = 0; std::strcmp(node_restart_policy_name(p), "unknown") != 0; ++p) {
        const char* name = node_restart_policy_name(p);
        bool last = std::strcmp(node_restart_policy_name(p + 1), "unknown") == 0;
        names += (p == 0 ? "" : last ? " or " : ", ") + std::string(name);
    }
    return names;
}

// Whether the node has an SDL entry of that name.
bool sdl_has(node_segment* seg, const char* name) {
    std::vector<sdl_name> names(node_sdl_count);
    int n = node_sdl_list(seg, names.data(), node_sdl_count);
    for (int i = 0; i < n; ++i) {
        if (std::strncmp(names[i].text, name, qvx_name_size) == 0) {
            return true;
        }
    }
    return false;
}

// destroy's word of the entries of processes that still run: they lose their node.
void warn_of_living_clients(node_segment* seg) {
    static snapshot s;
    take_snapshot(seg, &s, 2000);
    std::string pids;
    int living = 0;
    for (const entry_row& r : s.rows) {
        if (r.alive) {
            pids += (living++ == 0 ? "" : ", ") + std::to_string(r.pid);
        }
    }
    if (living > 0) {
        notice("destroy",
               "warning: %d entr%s of running clients (pid %s) removed with the node: nothing "
               "cleans up after their ends",
               living, living == 1 ? "y" : "ies", pids.c_str());
    }
}

// start --cpu: a CPU's number, last or off.
int monitor_cpu_of(const char* value) {
    int32_t cpu = 0;
    if (value == nullptr || std::strcmp(value, "last") == 0) {
        return launch_cpu_last;
    }
    if (std::strcmp(value, "off") == 0) {
        return launch_cpu_off;
    }
    if (!parse_int32(value, &cpu, false) || cpu < 0 || cpu >= 1024) {
        usage_error("start", "--cpu takes a CPU's number (0 to 1023), last or off: %s", value);
    }
    return cpu;
}

} // namespace

// The rotation size that init records: --log-max-bytes, else $QVX_LOG_MAX_BYTES; 0 when neither
// is given. A text that is no size is refused before anything is made.
int64_t log_max_bytes_of(const command_line& line) {
    if (line.log_max_bytes != nullptr) {
        int64_t n = node_parse_size(line.log_max_bytes);
        if (n < 0) {
            usage_error("init",
                        "--log-max-bytes takes a size in bytes (digits, then K, M or G): %s",
                        line.log_max_bytes);
        }
        return n;
    }
    return environment_log_max_bytes("init");
}

int cmd_init(const command_line& line) {
    const char* command = "init";
    expect_operands(line, 0);
    if (line.name != nullptr && !node_name_valid(line.name)) {
        usage_error(command, "--name takes 1 to %d letters, digits, '.', '_' and '-'",
                    node_name_size - 1);
    }
    int64_t log_max_bytes = log_max_bytes_of(line);
    const char* dir = node_directory();
    bool made = false;
    std::string cannot;
    if (!host_make_directory(dir, &made, &cannot)) {
        fail(command, "%s", cannot.c_str());
    }
    if (!made && exists(node_path(node_segment_file))) {
        // The node made already, as a unit's ExecStartPre finds it at every start: done, when
        // it is a node that this build can use.
        node_segment* seg = node_attach(false);
        if (seg == nullptr) {
            fail(command, "a node exists in %s, but it cannot be used: %s", dir, node_failure());
        }
        if (line.log_max_bytes != nullptr && seg->header.log_max_bytes != log_max_bytes) {
            fail(command, "a node exists in %s with --log-max-bytes %lld, not %s", dir,
                 static_cast<long long>(seg->header.log_max_bytes), line.log_max_bytes);
        }
        char name[node_name_size];
        node_name(seg, name);
        if (line.name != nullptr && std::strcmp(name, line.name) != 0) {
            fail(command, "a node exists in %s with the name %s, not %s", dir, name, line.name);
        }
        std::printf("%s\n", dir);
        std::fprintf(stderr, "qvxnode: init: a node exists in %s already\n", dir);
        return exit_done;
    }
    if (!made && !exists(node_path(node_segment_file))) {
        // A directory of the user's own: the node takes no file it did not make.
        for (const char* file : node_files) {
            if (exists(node_path(file))) {
                fail(command, "%s holds a file %s of no node: refused", dir, file);
            }
        }
    }
    char why[node_path_size + 200] = "";
    if (made && !host_create_new_file(node_path(made_by_init_file).c_str(), &cannot)) {
        os_remove_directory(dir, why, sizeof why);
        fail(command, "%s", cannot.c_str());
    }
    if (node_create(why, sizeof why) != node_ok) {
        if (made) {
            char ignored[node_path_size + 200];
            os_remove_file(node_path(made_by_init_file).c_str(), ignored, sizeof ignored);
            os_remove_directory(dir, ignored, sizeof ignored);
        }
        fail(command, "%s", why);
    }
    if (line.name != nullptr) {
        node_set_name(attach_or_fail(command), line.name);
    }
    if (log_max_bytes > 0) {
        node_segment* seg = node_attach(false);
        if (seg == nullptr) {
            fail(command, "%s", node_failure());
        }
        seg->header.log_max_bytes = log_max_bytes; // before any process of the node reads it
    }
    std::printf("%s\n", dir);
    return exit_done;
}

namespace {

// Ends the recorded process, and waits (bounded) until it has ended. False when it runs on.
bool end_recorded(const node_process& p) {
    if (p.pid <= 0 || !process_alive(p)) {
        return true;
    }
    process_kill(p.pid, p.start);
    int64_t deadline = node_now_ms() + 5000;
    while (process_alive(p)) {
        if (node_now_ms() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A segment that cannot be attached (one cut short, say) cannot take a stop request, but its
// header may still name the node's keeper and monitor, which would go on with the node removed:
// each is ended first, by pid and start time, the keeper before the monitors, so that it starts
// none again.
void end_keeper_and_monitor(const char* command) {
    node_header h{};
    if (!node_read_header_file(&h)) {
        // No header to name them: while a monitor or a keeper (qvxnode) maps the segment, the
        // node is not removed under it. Clients may map it still; they learn of the removal.
        std::string named;
        for (int32_t pid : host_processes_mapping(node_path(node_segment_file).c_str())) {
            std::string name = host_process_name(pid);
            while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) {
                name.pop_back();
            }
            if (name == "qvxhlm01" || name == "qvxnode") {
                named += (named.empty() ? "" : ", ") + name + " pid " + std::to_string(pid);
            }
        }
        if (!named.empty()) {
            fail(command,
                 "the segment holds no node header to name the node's keeper and monitor, and "
                 "they still map it (%s): end them first",
                 named.c_str());
        }
        return;
    }
    const node_process recorded[] = {{h.keeper_pid, h.keeper_start},
                                     {h.launched_pid, h.launched_start},
                                     {h.monitor_pid, h.monitor_start}};
    const char* names[] = {"keeper", "monitor", "monitor"};
    for (int i = 0; i < 3; ++i) {
        const node_process& p = recorded[i];
        if (p.pid <= 0 || !process_alive(p) || (i == 2 && p.pid == recorded[1].pid)) {
            continue;
        }
        if (!end_recorded(p)) {
            fail(command, "the node's %s (pid %d) does not end: the node stays", names[i],
                 static_cast<int>(p.pid));
        }
        std::printf("ended the node's %s (pid %d): its segment cannot be used\n", names[i],
                    static_cast<int>(p.pid));
    }
}

} // namespace

int cmd_destroy(const command_line& line) {
    const char* command = "destroy";
    expect_operands(line, 0);
    std::string segment = node_path(node_segment_file);
    std::string cannot;
    switch (host_file_at(segment.c_str(), &cannot)) {
    case host_nothing:
        fail(command, "no node in %s", node_directory());
    case host_unknown_file:
        fail(command, "%s", cannot.c_str());
    default:
        break;
    }
    // A segment that is no node of this build may go; one that cannot be read may be a live
    // node's.
    if (node_segment* seg = node_attach(false)) {
        int32_t monitor = 0;
        if (node_monitor(seg, &monitor) != monitor_none) {
            fail(command, "a monitor runs on this node (pid %d): stop it first",
                 static_cast<int>(monitor));
        }
        node_monitor_record now = node_read_monitor(seg);
        if (now.keeper_pid != 0 && process_alive({now.keeper_pid, now.keeper_start})) {
            fail(command,
                 "the keeper of this node (pid %d) starts its monitor again: stop it first",
                 static_cast<int>(now.keeper_pid));
        }
        warn_of_living_clients(seg);
        // Windows removes no file that a process maps.
        os_unmap_segment(seg);
    } else if (node_failure_kind() == attach_unreadable) {
        fail(command, "%s", node_failure());
    } else {
        end_keeper_and_monitor(command);
    }
    char why[node_path_size + 200];
    for (const char* file : node_files) {
        if (!os_remove_file(node_path(file).c_str(), why, sizeof why)) {
            fail(command, "%s", why);
        }
    }
    std::string mark = node_path(made_by_init_file);
    if (host_file_at(mark.c_str(), &cannot) != host_regular_file) {
        return exit_done; // init found the directory there: it stays
    }
    if (!os_remove_file(mark.c_str(), why, sizeof why)) {
        fail(command, "%s", why);
    }
    switch (os_remove_directory(node_directory(), why, sizeof why)) {
    case os_directory_removed:
        return exit_done;
    case os_directory_not_empty:
        std::printf("%s holds other files: left in place\n", node_directory());
        return exit_done;
    case os_directory_failed:
        break;
    }
    fail(command, "%s", why);
}

int cmd_enlist(const command_line& line) {
    const char* command = "enlist";
    expect_operands(line, 1);
    int32_t pid = 0;
    if (!parse_int32(line.operands[0], &pid, false) || pid <= 0) {
        usage_error(command, "not a pid: %s", line.operands[0]);
    }
    attach_or_fail(command);
    if (!process_alive({pid, process_start_time(pid)})) {
        fail(command, "no running process %d", static_cast<int>(pid));
    }
    // A process that does not map the node's segment is no client of it: the monitor would
    // watch, and clean up for, a process that never took part in the node.
    if (!line.force && !host_process_maps(pid, node_path(node_segment_file).c_str())) {
        fail(command,
             "process %d is no client of this node (it does not map the node's segment): "
             "refused; give --force to enlist it all the same",
             static_cast<int>(pid));
    }
    std::string name;
    if (line.name != nullptr) {
        name = line.name;
    } else {
        name = name_from_program(host_process_name(pid).c_str());
    }
    check_name(command, name.c_str());
    int32_t rc = client_enlist(name.c_str(), pid);
    if (rc != node_ok) {
        fail(command, "cannot enlist %d: %s", static_cast<int>(pid), node_rc_text(rc));
    }
    return exit_done;
}

int cmd_sdl(const command_line& o) {
    const char* command = "sdl";
    if (!o.operands.empty() && std::strcmp(o.operands[0], "add") == 0) {
        expect_operands(o, 2);
        check_name(command, o.operands[1]);
        node_segment* seg = attach_or_fail(command);
        // An entry of that name is there already: adding it again would make a second.
        if (sdl_has(seg, o.operands[1])) {
            notice(command, "%s is there already", o.operands[1]);
            return exit_done;
        }
        int32_t rc = node_sdl_add(seg, o.operands[1]);
        if (rc != node_ok) {
            fail(command, "cannot add %s: %s", o.operands[1], node_rc_text(rc));
        }
        return exit_done;
    }
    expect_operands(o, 0);
    node_segment* seg = attach_or_fail(command);
    std::vector<sdl_name> names(node_sdl_count);
    int n = node_sdl_list(seg, names.data(), node_sdl_count);
    for (int i = 0; i < n; ++i) {
        if (o.json) {
            std::printf("{\"name\":%s}\n", json_string(names[i].text).c_str());
        } else {
            std::printf("%s\n", names[i].text);
        }
    }
    return exit_done;
}

int cmd_start(const command_line& line) {
    expect_operands(line, 0);
    environment_log_max_bytes("start");
    const char* path = line.monitor != nullptr ? line.monitor : default_monitor_path();
    if (path == nullptr) {
        fail("start", "no monitor program: no qvxhlm01 beside qvxnode or on PATH; use --monitor");
    }
    uint32_t policy = restart_never;
    if (line.restart != nullptr && !restart_policy_of(line.restart, &policy)) {
        usage_error("start", "--restart takes %s: %s", restart_policy_names().c_str(),
                    line.restart);
    }
    if (line.foreground && policy != restart_never && manager_present()) {
        // One of the two restarts: under a service manager, the manager's Restart=.
        usage_error("start",
                    "--restart %s with --foreground under a service manager ($NOTIFY_SOCKET): "
                    "its own Restart= restarts the keeper",
                    line.restart);
    }
    launch_set_monitor_cpu(monitor_cpu_of(line.cpu));
    return start_monitor(path, policy, line.foreground);
}

int64_t environment_log_max_bytes(const char* command) {
    const char* text = std::getenv("QVX_LOG_MAX_BYTES");
    if (text == nullptr || text[0] == '\0') {
        return 0;
    }
    int64_t n = node_parse_size(text);
    if (n < 0) {
        fail(command, "QVX_LOG_MAX_BYTES=%s is no size in bytes (digits, then K, M or G)", text);
    }
    return n;
}

int cmd_service(const command_line& line) {
    expect_operands(line, 1);
    return manager_service_command(line.operands[0]);
}

int cmd_stop(const command_line& line) {
    expect_operands(line, 0);
    int32_t timeout = 10000;
    if (line.timeout != nullptr && !parse_timeout_ms(line.timeout, &timeout)) {
        usage_error("stop", "--timeout takes seconds (10, 1.5, 5s): %s", line.timeout);
    }
    return stop_monitor(timeout);
}

void check_name(const char* command, const char* name) {
    size_t length = std::strlen(name);
    bool printable = true;
    for (size_t i = 0; i < length; ++i) {
        printable = printable && std::isgraph(static_cast<unsigned char>(name[i]));
    }
    if (length == 0 || length >= qvx_name_size || !printable) {
        usage_error(command, "a resource name has 1 to 16 printable characters: %s", name);
    }
}

std::string name_from_program(const char* program) {
    std::string base = host_program_stem(program);
    std::string name;
    for (const char* c = base.c_str(); *c != '\0' && name.size() < 8; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) {
            name += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        }
    }
    return (name.empty() ? std::string("CLIENT") : name) + ".QVXNODE";
}

void choose_node_directory(const command_line& line) {
    const char* dir = line.node != nullptr ? line.node : std::getenv("QVX_NODE_DIR");
    if (line.node != nullptr && line.node[0] == '\0') {
        usage_error(command_name(line), "--node needs a directory");
    }
    if (dir != nullptr && dir[0] != '\0') {
        std::string path, why;
        // The directory as given, before its path is resolved: a symbolic link in its place is
        // refused, not followed.
        if (host_check_directory(dir, &why) == host_directory_refused) {
            fail(command_name(line), "refused as a node directory: %s", why.c_str());
        }
        if (!host_absolute_path(dir, &path, &why)) {
            fail(command_name(line), "%s", why.c_str());
        }
        host_set_environment("QVX_NODE_DIR", path.c_str());
    }
    const char* chosen = node_directory();
    std::string why;
    switch (host_check_directory(chosen, &why)) {
    case host_directory_missing: // not there yet: init makes it, for this user alone
    case host_directory_ours:
        return;
    case host_directory_unknown:
        fail(command_name(line), "%s", why.c_str());
    case host_directory_refused:
        fail(command_name(line), "refused as a node directory: %s", why.c_str());
    }
}

node_segment* attach_or_fail(const char* command) {
    node_segment* seg = node_attach(false);
    if (seg == nullptr) {
        fail(command, "%s", node_failure());
    }
    return seg;
}
