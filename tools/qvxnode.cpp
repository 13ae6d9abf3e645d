// qvxnode, the operator tool of a node: creates and removes the node, starts and stops the
// monitor, runs and enlists client processes, and lists the node's processes, error log,
// journal and SDL entries. Single-threaded; start and stop are in monitor_control.cpp.
#include "tools/qvxnode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "node/client.h"
#include "node/entries.h"
#include "node/listing.h"
#include "node/node.h"
#include "node/queue.h"
#include "node/sdl.h"

namespace {

constexpr const char* tool_help = R"(usage: qvxnode [--node DIR] COMMAND [ARGUMENTS]

The operator tool of a node: one directory with the node's shared segment, its error log and
its journal. DIR defaults to $QVX_NODE_DIR, then to $XDG_RUNTIME_DIR/qvx-node, then to
/tmp/qvx-node-UID.

Commands:
  init                              create the node
  start [--monitor PATH] [--restart POLICY]
                                    start the monitor; prints its pid
  stop [--timeout SECONDS]          stop the monitor; prints its exit status
  run [--name NAME] -- CMD [ARG...] run CMD as a client of the node, watched by the monitor
  enlist PID [--name NAME]          list a running process for adoption at the next start
  cmd CODE ARG                      one raw exchange on the command block
  ps [--json]                       the process entries
  log [--json]                      the error log
  journal [--json]                  the journal: what the node did for the monitor
  sdl [--json] | sdl add NAME       the SDL entries; add one
  status [--json]                   the node and its monitor
  destroy                           remove the node (refused while a monitor runs)

qvxnode COMMAND --help tells more. Exit status: 0 done, 1 failure, 2 usage error.
)";

struct command_help {
    const char* name;
    const char* text;
};

const command_help helps[] = {
    {"init", "usage: qvxnode init\n\nCreates the node in its directory (made when missing, "
             "mode 0700).\nRefused when a node is there already.\n"},
    {"start",
     "usage: qvxnode start [--monitor PATH] [--restart no|on-failure]\n\nStarts the monitor for "
     "this node in the background, puts the start message on its\nqueue, waits for its "
     "acknowledgement and prints the pid of the monitor that\nserves. A keeper process stays "
     "with the monitor and records how it ended;\nwith --restart on-failure it starts a monitor "
     "that ended by a signal or with\na non-zero status again, after a delay that doubles from "
     "100 ms to 3.2 s\n(journal: RESTART). The monitor's output goes to monitor.out in the node\n"
     "directory. PATH defaults to the qvxhlm01 of this build, else to qvxhlm01 on\nPATH. While "
     "another qvxnode start is starting a monitor, this one waits for it.\n"},
    {"stop", "usage: qvxnode stop [--timeout SECONDS]\n\nSends the monitor a stop request, waits "
             "for its acknowledgement and for the\nmonitor's end, and prints its exit status. A "
             "monitor that has not ended\nwithin SECONDS (default 10) is ended with SIGKILL, and "
             "stop says so. Exits 0\nonly when the monitor exited with status 0. The keeper "
             "starts no monitor\nagain after a stop.\n"},
    {"run", "usage: qvxnode run [--name NAME] -- CMD [ARG...]\n\nCreates this process's entry "
            "with the resource name NAME (at most 16\ncharacters; default: CMD's name in "
            "capitals and \".QVXNODE\"), registers it\nwith the monitor, then runs CMD in the "
            "same process, so that the process the\nmonitor watches is CMD itself. With no "
            "monitor running, the entry waits\nfor adoption at the next start.\n"},
    {"enlist", "usage: qvxnode enlist PID [--name NAME]\n\nCreates a process entry for the "
               "running process PID without registering it:\nthe monitor adopts it at its "
               "next start. NAME defaults to the process's\ncommand name in capitals and "
               "\".QVXNODE\".\n"},
    {"cmd", "usage: qvxnode cmd CODE ARG\n\nOne raw exchange on the command block: writes CODE "
            "and ARG, posts the\nrequest, waits until the monitor has served it and prints the "
            "argument\nafterwards. 1 registers the pid ARG, 2 deregisters the monitor handle "
            "ARG;\nany other code is logged by the monitor as unrecognised.\n"},
    {"ps", "usage: qvxnode ps [--json]\n\nThe node's process entries: pid, resource name, "
           "monitor handle (-1: none),\nand whether the process is alive. --json: one object "
           "per line with the keys\npid, name, handle, alive.\n"},
    {"log", "usage: qvxnode log [--json]\n\nThe node's error log. --json: one object per line "
            "with the keys time, pid,\nfirst, msg, severity, reason, names, inserts.\n"},
    {"journal", "usage: qvxnode journal [--json]\n\nWhat the node did for the monitor, one "
                "event a line: DELSDL (name),\nCLEANUP (for, rc), RECOVER (sem, holder), "
                "EXCHANGE (requester, code,\ncompleted), INIT (resource, rc), ACK (to, code, "
                "rc), STOP, PURGE (rc),\nSTARTED (monitor, keeper), ENDED (monitor, status or "
                "signal), LOST (monitor),\nREJECT (call, why), CREATED (node), SWEEP (for, name, "
                "rc), RESTART\n(monitor, attempt, delay_ms), DAMAGED (why). --json: one object "
                "per line with\nthe keys time, pid (the caller), event and the event's own.\n"},
    {"sdl", "usage: qvxnode sdl [--json]\n       qvxnode sdl add NAME\n\nLists the node's SDL "
            "entries (--json: one object per line with the key\nname), or adds one with the "
            "resource name NAME (at most 16 characters).\n"},
    {"status", "usage: qvxnode status [--json]\n\nThe node directory, the monitor's state and "
               "pid, its keeper, how the last\nmonitor ended, and the counts of process "
               "entries, SDL entries and queued\nmessages.\n"},
    {"destroy", "usage: qvxnode destroy\n\nRemoves the node's files and, when it is then "
                "empty, its directory. Refused\nwhile a monitor runs.\n"},
};

void report(const char* command, const char* format, va_list args) {
    std::fflush(stdout);
    std::fprintf(stderr, "qvxnode: ");
    if (command != nullptr) {
        std::fprintf(stderr, "%s: ", command);
    }
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
}

const char* help_of(const char* command) {
    for (const command_help& h : helps) {
        if (std::strcmp(h.name, command) == 0) {
            return h.text;
        }
    }
    return nullptr;
}

bool wants_help(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            return false;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            return true;
        }
    }
    return false;
}

bool parse_int32(const char* text, int32_t* out, bool allow_unsigned) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 0);
    long long top = allow_unsigned ? 0xFFFFFFFFLL : INT32_MAX;
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > top) {
        return false;
    }
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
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

// "CAPITALS.QVXNODE" from a program's name: its letters and digits, at most 8 of them.
std::string name_from_program(const char* program) {
    const char* base = std::strrchr(program, '/');
    base = base != nullptr ? base + 1 : program;
    std::string name;
    for (const char* c = base; *c != '\0' && name.size() < 8; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) {
            name += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        }
    }
    return (name.empty() ? std::string("CLIENT") : name) + ".QVXNODE";
}

// Options of a command: --json, --name NAME, --monitor PATH, --restart POLICY, --timeout
// SECONDS; the rest are operands.
struct options {
    bool json = false;
    const char* name = nullptr;
    const char* monitor = nullptr;
    const char* restart = nullptr;
    const char* timeout = nullptr;
    std::vector<char*> operands;
    std::vector<char*> after_dashes; // run: CMD [ARG...]
    bool dashes = false;
};

options parse_options(const char* command, int argc, char** argv, const char* allowed) {
    options o;
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        auto value = [&](const char* option) {
            if (i + 1 >= argc) {
                usage_error(command, "%s needs a value", option);
            }
            return argv[++i];
        };
        if (std::strcmp(a, "--") == 0) {
            o.dashes = true;
            o.after_dashes.assign(argv + i + 1, argv + argc);
            break;
        }
        if (std::strcmp(a, "--json") == 0 && std::strstr(allowed, "json") != nullptr) {
            o.json = true;
        } else if (std::strcmp(a, "--name") == 0 && std::strstr(allowed, "name") != nullptr) {
            o.name = value("--name");
        } else if (std::strcmp(a, "--monitor") == 0 && std::strstr(allowed, "monitor") != nullptr) {
            o.monitor = value("--monitor");
        } else if (std::strcmp(a, "--restart") == 0 && std::strstr(allowed, "restart") != nullptr) {
            o.restart = value("--restart");
        } else if (std::strcmp(a, "--timeout") == 0 && std::strstr(allowed, "timeout") != nullptr) {
            o.timeout = value("--timeout");
        } else if (a[0] == '-' && a[1] != '\0' &&
                   !(std::isdigit(static_cast<unsigned char>(a[1])))) {
            usage_error(command, "unknown option %s", a);
        } else {
            o.operands.push_back(argv[i]);
        }
    }
    return o;
}

void expect_operands(const char* command, const options& o, size_t count) {
    if (o.operands.size() != count) {
        usage_error(command, "expects %zu operand%s (qvxnode %s --help)", count,
                    count == 1 ? "" : "s", command);
    }
}

int cmd_init(const options& o) {
    expect_operands("init", o, 0);
    char why[PATH_MAX + 200] = "";
    if (node_create(why, sizeof why) != node_ok) {
        fail("init", "%s", why);
    }
    std::printf("%s\n", node_directory());
    return exit_done;
}

int cmd_run(const options& o) {
    const char* command = "run";
    std::vector<char*> cmd = o.after_dashes;
    if (!o.dashes) {
        cmd = o.operands;
    } else if (!o.operands.empty()) {
        usage_error(command, "operands go after --: qvxnode run [--name NAME] -- CMD [ARG...]");
    }
    if (cmd.empty()) {
        usage_error(command, "no command to run: qvxnode run [--name NAME] -- CMD [ARG...]");
    }
    std::string name = o.name != nullptr ? o.name : name_from_program(cmd[0]);
    check_name(command, name.c_str());
    attach_or_fail(command);
    uint32_t handle = 0;
    auto pid = static_cast<int32_t>(getpid());
    int32_t rc = client_attach(name.c_str(), pid, &handle);
    if (rc != node_ok) {
        fail(command, "cannot register %s: %s", name.c_str(), client_why());
    }
    cmd.push_back(nullptr);
    execvp(cmd[0], cmd.data());
    int error = errno;
    client_detach(pid);
    fail(command, "cannot run %s: %s", cmd[0], std::strerror(error));
}

int cmd_enlist(const options& o) {
    const char* command = "enlist";
    expect_operands(command, o, 1);
    int32_t pid = 0;
    if (!parse_int32(o.operands[0], &pid, false) || pid <= 0) {
        usage_error(command, "not a pid: %s", o.operands[0]);
    }
    attach_or_fail(command);
    if (!process_alive({pid, process_start_time(pid)})) {
        fail(command, "no running process %d", static_cast<int>(pid));
    }
    std::string name;
    if (o.name != nullptr) {
        name = o.name;
    } else {
        char path[64], comm[64] = "";
        std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
        if (FILE* f = std::fopen(path, "r")) {
            if (std::fgets(comm, sizeof comm, f) == nullptr) {
                comm[0] = '\0';
            }
            std::fclose(f);
        }
        name = name_from_program(comm);
    }
    check_name(command, name.c_str());
    int32_t rc = client_enlist(name.c_str(), pid);
    if (rc != node_ok) {
        fail(command, "cannot enlist %d: %s", static_cast<int>(pid), node_rc_text(rc));
    }
    return exit_done;
}

int cmd_cmd(const options& o) {
    const char* command = "cmd";
    expect_operands(command, o, 2);
    int32_t code = 0, argument = 0;
    if (!parse_int32(o.operands[0], &code, false)) {
        usage_error(command, "CODE is not a 32-bit number: %s", o.operands[0]);
    }
    if (!parse_int32(o.operands[1], &argument, true)) {
        usage_error(command, "ARG is not a 32-bit number: %s", o.operands[1]);
    }
    attach_or_fail(command);
    int32_t rc = client_command(code, &argument);
    if (rc != node_ok) {
        fail(command, "%s", client_why());
    }
    std::printf("%d\n", static_cast<int>(argument));
    return exit_done;
}

int cmd_ps(const options& o) {
    const char* command = "ps";
    expect_operands(command, o, 0);
    node_segment* seg = attach_or_fail(command);
    // A listing waits a while for the semaphore, but not for ever.
    if (QVX_REQ_SEM(&seg->nib.semaphore, 10000) != node_ok) {
        fail(command, "the NIB segment's semaphore stays held (by pid %d)",
             static_cast<int>(seg->nib.holder));
    }
    struct row {
        int32_t pid;
        char name[qvx_name_size];
        int32_t handle;
        uint64_t start;
    };
    std::vector<qvx_process_entry*> entries(node_entry_count);
    int n = node_list_entries(seg, entries.data(), node_entry_count);
    std::vector<row> rows;
    for (int i = 0; i < n; ++i) {
        row r{entries[i]->pid,
              {},
              static_cast<int32_t>(entries[i]->monitor_handle),
              node_entry_process(seg, entries[i]).start};
        std::memcpy(r.name, entries[i]->resource_name, qvx_name_size - 1);
        rows.push_back(r);
    }
    QVX_REL_SEM(&seg->nib.semaphore);
    if (!o.json) {
        std::printf("%8s  %-16s  %10s  %s\n", "PID", "NAME", "HANDLE", "ALIVE");
    }
    for (const row& r : rows) {
        bool alive = process_alive({r.pid, r.start});
        if (o.json) {
            std::printf("{\"pid\":%d,\"name\":%s,\"handle\":%d,\"alive\":%s}\n",
                        static_cast<int>(r.pid), json_string(r.name).c_str(),
                        static_cast<int>(r.handle), alive ? "true" : "false");
        } else {
            std::printf("%8d  %-16s  %10d  %s\n", static_cast<int>(r.pid), r.name,
                        static_cast<int>(r.handle), alive ? "yes" : "no");
        }
    }
    return exit_done;
}

int cmd_log(const options& o) {
    expect_operands("log", o, 0);
    attach_or_fail("log");
    for (const log_record& r : read_log()) {
        std::printf("%s\n", (o.json ? log_json(r) : log_text(r)).c_str());
    }
    return exit_done;
}

int cmd_journal(const options& o) {
    expect_operands("journal", o, 0);
    attach_or_fail("journal");
    for (const journal_record& r : read_journal()) {
        std::printf("%s\n", (o.json ? journal_json(r) : journal_text(r)).c_str());
    }
    return exit_done;
}

int cmd_sdl(const options& o) {
    const char* command = "sdl";
    if (!o.operands.empty() && std::strcmp(o.operands[0], "add") == 0) {
        expect_operands(command, o, 2);
        check_name(command, o.operands[1]);
        int32_t rc = node_sdl_add(attach_or_fail(command), o.operands[1]);
        if (rc != node_ok) {
            fail(command, "cannot add %s: %s", o.operands[1], node_rc_text(rc));
        }
        return exit_done;
    }
    expect_operands(command, o, 0);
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

int cmd_status(const options& o) {
    const char* command = "status";
    expect_operands(command, o, 0);
    node_segment* seg = attach_or_fail(command);
    int32_t monitor = 0;
    uint32_t state = node_monitor(seg, &monitor);
    node_lock(seg);
    node_header h = seg->header;
    node_unlock(seg);
    int processes = 0;
    if (QVX_REQ_SEM(&seg->nib.semaphore, 10000) == node_ok) {
        std::vector<qvx_process_entry*> entries(node_entry_count);
        processes = node_list_entries(seg, entries.data(), node_entry_count);
        QVX_REL_SEM(&seg->nib.semaphore);
    } else {
        processes = -1;
    }
    std::vector<sdl_name> names(node_sdl_count);
    int sdl = node_sdl_list(seg, names.data(), node_sdl_count);
    int queued = node_queued_count(seg);
    int32_t keeper = process_alive({h.keeper_pid, h.keeper_start}) ? h.keeper_pid : 0;
    const char* ended = h.ended_kind == end_exited      ? "exit"
                        : h.ended_kind == end_signalled ? "signal"
                                                        : "none";
    if (o.json) {
        std::printf("{\"node\":%s,\"monitor\":\"%s\",\"pid\":%d,\"keeper\":%d,"
                    "\"ended_pid\":%d,\"ended\":\"%s\",\"ended_value\":%d,\"processes\":%d,"
                    "\"sdl\":%d,\"queued\":%d}\n",
                    json_string(node_directory()).c_str(), node_monitor_state_name(state),
                    static_cast<int>(monitor), static_cast<int>(keeper),
                    static_cast<int>(h.ended_pid), ended, static_cast<int>(h.ended_value),
                    processes, sdl, queued);
        return exit_done;
    }
    std::printf("node       %s\n", node_directory());
    std::printf("monitor    %s", node_monitor_state_name(state));
    if (monitor != 0) {
        std::printf(", pid %d", static_cast<int>(monitor));
    }
    if (keeper != 0) {
        std::printf(", keeper pid %d", static_cast<int>(keeper));
    }
    std::printf("\n");
    if (h.ended_kind != end_none) {
        std::printf("last end   pid %d, %s %d\n", static_cast<int>(h.ended_pid),
                    h.ended_kind == end_exited ? "exit status" : "killed by signal",
                    static_cast<int>(h.ended_value));
    }
    std::printf("processes  %d\nsdl        %d\nqueued     %d\n", processes, sdl, queued);
    return exit_done;
}

int cmd_destroy(const options& o) {
    const char* command = "destroy";
    expect_operands(command, o, 0);
    char path[PATH_MAX];
    node_file(path, sizeof path, node_segment_file);
    if (access(path, F_OK) != 0) {
        fail(command, "no node in %s", node_directory());
    }
    // A segment that cannot be attached is no live node: its files may go.
    if (node_segment* seg = node_attach(false)) {
        int32_t monitor = 0;
        if (node_monitor(seg, &monitor) != monitor_none) {
            fail(command, "a monitor runs on this node (pid %d): stop it first",
                 static_cast<int>(monitor));
        }
    }
    char why[PATH_MAX + 200] = "";
    if (node_remove(why, sizeof why) != node_ok) {
        fail(command, "%s", why);
    }
    if (why[0] != '\0') {
        std::printf("%s\n", why);
    }
    return exit_done;
}

struct command_entry {
    const char* name;
    const char* allowed; // its options
    int (*run)(const options&);
};

int cmd_start(const options& o) {
    expect_operands("start", o, 0);
    uint32_t policy = restart_never;
    if (o.restart != nullptr && std::strcmp(o.restart, "on-failure") == 0) {
        policy = restart_on_failure;
    } else if (o.restart != nullptr && std::strcmp(o.restart, "no") != 0) {
        usage_error("start", "--restart takes no or on-failure: %s", o.restart);
    }
    const char* path = o.monitor != nullptr ? o.monitor : default_monitor_path();
    if (path == nullptr) {
        fail("start", "no monitor program: no qvxhlm01 in this build or on PATH; use --monitor");
    }
    return start_monitor(path, policy);
}

int cmd_stop(const options& o) {
    expect_operands("stop", o, 0);
    int32_t timeout = 10;
    if (o.timeout != nullptr && (!parse_int32(o.timeout, &timeout, false) || timeout < 0)) {
        usage_error("stop", "--timeout takes a number of seconds: %s", o.timeout);
    }
    return stop_monitor(timeout);
}

const command_entry commands[] = {
    {"init", "", cmd_init},           {"start", "monitor restart", cmd_start},
    {"stop", "timeout", cmd_stop},    {"run", "name", cmd_run},
    {"enlist", "name", cmd_enlist},   {"cmd", "", cmd_cmd},
    {"ps", "json", cmd_ps},           {"log", "json", cmd_log},
    {"journal", "json", cmd_journal}, {"sdl", "json", cmd_sdl},
    {"status", "json", cmd_status},   {"destroy", "", cmd_destroy},
};

} // namespace

void fail(const char* command, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(command, format, args);
    va_end(args);
    std::exit(exit_failure);
}

void usage_error(const char* command, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(command, format, args);
    va_end(args);
    std::exit(exit_usage);
}

node_segment* attach_or_fail(const char* command) {
    node_segment* seg = node_attach(false);
    if (seg == nullptr) {
        fail(command, "%s", node_failure());
    }
    return seg;
}

int main(int argc, char** argv) {
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "--node") == 0) {
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            usage_error(nullptr, "--node needs a directory");
        }
        std::string dir = argv[i + 1];
        if (dir[0] != '/') {
            char cwd[PATH_MAX];
            if (getcwd(cwd, sizeof cwd) == nullptr) {
                fail(nullptr, "cannot tell the current directory: %s", std::strerror(errno));
            }
            dir = std::string(cwd) + "/" + dir;
        }
        // The monitor and the clients that qvxnode starts find the node through it.
        setenv("QVX_NODE_DIR", dir.c_str(), 1);
        i += 2;
    }
    if (i >= argc) {
        usage_error(nullptr, "no command (qvxnode --help)");
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
        std::fputs(tool_help, stdout);
        return exit_done;
    }
    for (const command_entry& c : commands) {
        if (std::strcmp(argv[i], c.name) == 0) {
            if (wants_help(argc - i - 1, argv + i + 1)) {
                std::fputs(help_of(c.name), stdout);
                return exit_done;
            }
            return c.run(parse_options(c.name, argc - i - 1, argv + i + 1, c.allowed));
        }
    }
    usage_error(nullptr, "unknown command %s (qvxnode --help)", argv[i]);
}
