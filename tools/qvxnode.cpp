// qvxnode, the operator tool of a node: creates and removes the node, starts and stops the
// monitor, runs and enlists client processes, and lists the node's processes, error log,
// journal and SDL entries. Single-threaded; start and stop are in monitor_control.cpp.
#include "tools/qvxnode.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "node/client.h"
#include "node/entries.h"
#include "node/files.h"
#include "node/listing.h"
#include "node/mapping.h"
#include "node/node.h"
#include "node/queue.h"
#include "node/records.h"
#include "node/sdl.h"
#include "node/watching.h"
#include "tools/host.h"
#include "tools/launch.h"
#include "tools/service_manager.h"
#include "tools/log_words.h"

#ifndef QVX_VERSION
#define QVX_VERSION "unknown"
#endif

// A command of the tool: its name, the options it takes, how it runs, its help text.
struct command_entry {
    const char* name;
    unsigned options; // what it takes besides the global options
    // The first operand ends the options: what follows is a command line of its own (run).
    bool operands_end_options;
    int (*run)(const command_line&);
    const char* help;
};

namespace {

constexpr const char* tool_help = R"(Usage: qvxnode [OPTION...] COMMAND [ARGUMENT...]

The operator tool of a node: one directory with the node's shared segment, its error log and
its journal. The directory is --node DIR, else $QVX_NODE_DIR, else $XDG_RUNTIME_DIR/qvx-node,
else /tmp/qvx-node-UID. A directory that another user owns or may write is refused.

Commands:
  init                              create the node
  start [--monitor PATH] [--restart POLICY]
                                    start the monitor; prints its pid
  stop [--timeout SECONDS]          stop the monitor; prints its exit status
  status [--json]                   the monitor and what it watches; exits 3 unless it serves
  ps [--all] [--json]               the process entries and their watch states
  top [--once]                      a live view: ACBs, deaths and cleanups, rates
  metrics [--write FILE]            counters and gauges for Prometheus
  run [--name NAME] [--] CMD [ARG...]
                                    run CMD as a client of the node, watched by the monitor
  enlist PID [--name NAME]          list a running process for adoption at the next start
  cmd CODE ARG [--force]            one raw exchange on the command block
  journal [-f] [-n N] [--since TIME] [--until TIME] [--pid PID] [--json]
                                    what the node did for the monitor
  log [-f] [-n N] [--since TIME] [--until TIME] [--pid PID] [--json]
                                    the monitor's error log, in words
  events [-f] [-n N] [--since TIME] [--until TIME] [--pid PID] [--json]
                                    the journal and the error log merged by time
  sdl [--json] | sdl add NAME       the SDL entries; add one
  destroy                           remove the node (refused while a monitor runs)
  help [COMMAND]                    this text, or what COMMAND does and takes
  version                           the version of qvxnode

Options:
  -n, --node DIR                    the node directory (after journal, log and events,
                                    -n is their --lines)
  -h, --help                        this text; after COMMAND, what COMMAND does and takes
      --version                     the version of qvxnode

Options may stand anywhere on the line, before or after COMMAND; a value follows its option
as a word of its own (--node DIR, -n DIR) or after '=' (--node=DIR). "--" ends the options.
Numbers are decimal. Exit status: 0 done, 1 failure, 2 usage error; status: 3 when no monitor
serves and watches; run: 126 when CMD cannot be run, 127 when it is not found.
)";

// Every option of the tool. The global ones (node, help, version) go with every command; the
// others only with the commands whose entry lists them.
enum option_id : unsigned {
    opt_node,
    opt_help,
    opt_version,
    opt_json,
    opt_name,
    opt_monitor,
    opt_follow,
    opt_lines,
    opt_since,
    opt_until,
    opt_pid,
    opt_all,
    opt_once,
    opt_write,
    opt_force,
    opt_restart,
    opt_timeout,
    opt_foreground,
};

struct option_spec {
    option_id id;
    const char* long_name; // without its dashes
    char short_name;       // 0: none
    const char* value;     // what its value is called; null: it takes none
};

const option_spec option_specs[] = {
    {opt_node, "node", 'n', "DIR"},
    {opt_help, "help", 'h', nullptr},
    {opt_version, "version", 0, nullptr},
    {opt_json, "json", 0, nullptr},
    {opt_name, "name", 0, "NAME"},
    {opt_monitor, "monitor", 0, "PATH"},
    {opt_follow, "follow", 'f', nullptr},
    {opt_lines, "lines", 'n', "N"},
    {opt_since, "since", 0, "TIME"},
    {opt_until, "until", 0, "TIME"},
    {opt_pid, "pid", 0, "PID"},
    {opt_all, "all", 'a', nullptr},
    {opt_once, "once", 0, nullptr},
    {opt_write, "write", 0, "FILE"},
    {opt_force, "force", 0, nullptr},
    {opt_restart, "restart", 0, "POLICY"},
    {opt_timeout, "timeout", 0, "SECONDS"},
    {opt_foreground, "foreground", 0, nullptr},
};
static_assert(std::size(option_specs) <= std::extent_v<decltype(command_line::spelled)>);

constexpr unsigned bit(option_id id) {
    return 1u << id;
}
constexpr unsigned global_options = bit(opt_node) | bit(opt_help) | bit(opt_version);

const command_entry* find_command(const char* name);

void report(const char* command, const char* format, va_list args) {
    std::fflush(stdout);
    std::fprintf(stderr, "qvxnode: ");
    if (command != nullptr) {
        std::fprintf(stderr, "%s: ", command);
    }
    std::vfprintf(stderr, format, args);
}

// The option of that short name: a command's own before a global one, so that a command may
// give a letter a meaning of its own after its name.
const option_spec* find_short(char letter, const command_entry* command) {
    const option_spec* found = nullptr;
    for (const option_spec& s : option_specs) {
        if (s.short_name == letter) {
            if (command != nullptr && (command->options & bit(s.id)) != 0) {
                return &s;
            }
            if ((global_options & bit(s.id)) != 0) {
                found = &s;
            }
        }
    }
    return found;
}

const option_spec* find_long(const char* name, size_t length) {
    for (const option_spec& s : option_specs) {
        if (std::strlen(s.long_name) == length && std::strncmp(s.long_name, name, length) == 0) {
            return &s;
        }
    }
    return nullptr;
}

const char* command_name(const command_line& line) {
    return line.command != nullptr ? line.command->name : nullptr;
}

void take_option(command_line* line, const option_spec& s, std::string spelled, const char* value) {
    line->given |= bit(s.id);
    line->spelled[s.id] = std::move(spelled);
    switch (s.id) {
    case opt_node:
        line->node = value;
        break;
    case opt_help:
        line->help = true;
        break;
    case opt_version:
        line->version = true;
        break;
    case opt_json:
        line->json = true;
        break;
    case opt_name:
        line->name = value;
        break;
    case opt_monitor:
        line->monitor = value;
        break;
    case opt_follow:
        line->follow = true;
        break;
    case opt_lines:
        line->lines = value;
        break;
    case opt_since:
        line->since = value;
        break;
    case opt_until:
        line->until = value;
        break;
    case opt_pid:
        line->pid = value;
        break;
    case opt_all:
        line->all = true;
        break;
    case opt_once:
        line->once = true;
        break;
    case opt_write:
        line->write = value;
        break;
    case opt_force:
        line->force = true;
        break;
    case opt_restart:
        line->restart = value;
        break;
    case opt_foreground:
        line->foreground = true;
        break;
    case opt_timeout:
        line->timeout = value;
        break;
    }
}

// Options anywhere, in the forms --long, --long VALUE, --long=VALUE, -s, -s VALUE, -sVALUE;
// the first word that is no option is the command, the rest are its operands. A word of a '-'
// and a digit is a (negative) number, no option.
command_line parse_command_line(int argc, char** argv) {
    command_line line;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        char* word = argv[i];
        bool option = !options_end && word[0] == '-' && word[1] != '\0' &&
                      !std::isdigit(static_cast<unsigned char>(word[1]));
        if (!option) {
            if (line.command == nullptr) {
                line.command = find_command(word);
                if (line.command == nullptr) {
                    usage_error(nullptr, "unknown command %s", word);
                }
                continue;
            }
            line.operands.push_back(word);
            options_end = options_end || line.command->operands_end_options;
            continue;
        }
        if (std::strcmp(word, "--") == 0) {
            options_end = true;
            continue;
        }
        if (word[1] == '-') {
            const char* name = word + 2;
            const char* equals = std::strchr(name, '=');
            size_t length =
                equals != nullptr ? static_cast<size_t>(equals - name) : std::strlen(name);
            const option_spec* s = find_long(name, length);
            if (s == nullptr) {
                usage_error(command_name(line), "unknown option --%.*s", static_cast<int>(length),
                            name);
            }
            const char* value = nullptr;
            if (s->value == nullptr && equals != nullptr) {
                usage_error(command_name(line), "--%s takes no value", s->long_name);
            } else if (s->value != nullptr) {
                if (equals == nullptr && i + 1 >= argc) {
                    usage_error(command_name(line), "--%s needs a value: --%s %s", s->long_name,
                                s->long_name, s->value);
                }
                value = equals != nullptr ? equals + 1 : argv[++i];
            }
            take_option(&line, *s, std::string(word, 2 + length), value);
            continue;
        }
        // A cluster of short options; one that takes a value takes the rest of the word, or
        // else the next word.
        for (const char* c = word + 1; *c != '\0'; ++c) {
            const option_spec* s = find_short(*c, line.command);
            if (s == nullptr) {
                usage_error(command_name(line), "unknown option -%c", *c);
            }
            const char* value = nullptr;
            if (s->value != nullptr) {
                if (c[1] == '\0' && i + 1 >= argc) {
                    usage_error(command_name(line), "-%c needs a value: -%c %s", *c, *c, s->value);
                }
                value = c[1] != '\0' ? c + 1 : argv[++i];
            }
            take_option(&line, *s, std::string{'-', *c}, value);
            if (value != nullptr) {
                break;
            }
        }
    }
    return line;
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
    std::string base = host_program_stem(program);
    std::string name;
    for (const char* c = base.c_str(); *c != '\0' && name.size() < 8; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) {
            name += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        }
    }
    return (name.empty() ? std::string("CLIENT") : name) + ".QVXNODE";
}

// The node directory of this run. An explicit one (--node, $QVX_NODE_DIR) becomes an absolute
// path without symbolic links, set in $QVX_NODE_DIR for the runtime, the monitor and the
// clients that qvxnode starts. Whichever it is, an existing directory must be this user's and
// writable by this user only: whoever else may write it could replace the node's files.
void choose_node_directory(const command_line& line) {
    const char* dir = line.node != nullptr ? line.node : std::getenv("QVX_NODE_DIR");
    if (line.node != nullptr && line.node[0] == '\0') {
        usage_error(command_name(line), "--node needs a directory");
    }
    if (dir != nullptr && dir[0] != '\0') {
        std::string path, why;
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
        fail(command_name(line),
             "%s is not a directory of this user that only this user may write: refused as a "
             "node directory",
             chosen);
    }
}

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

int cmd_init(const command_line& line) {
    const char* command = "init";
    expect_operands(line, 0);
    const char* dir = node_directory();
    bool made = false;
    std::string cannot;
    if (!host_make_directory(dir, &made, &cannot)) {
        fail(command, "%s", cannot.c_str());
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
    std::printf("%s\n", dir);
    return exit_done;
}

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
        // Windows removes no file that a process maps.
        os_unmap_segment(seg);
    } else if (node_failure_kind() == attach_unreadable) {
        fail(command, "%s", node_failure());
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

// One line on standard error that is no failure: the command goes on.
void notice(const char* command, const char* format, ...)
    __attribute__((format(QVX_PRINTF_FORMAT, 2, 3)));
void notice(const char* command, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(command, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
}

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
    const char* why = nullptr;
    switch (state) {
    case watch_table_full:
        why = "the monitor's table is full (32 ACBs of 63 processes)";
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

// The monitor's answer to one raw exchange, in words: what it means, and whether the monitor
// refused or wrote an error-log entry for it (exit status 1).
struct cmd_answer {
    const char* key; // for --json
    std::string words;
    bool refused;
};

cmd_answer explain(int32_t code, int32_t argument, int32_t answer,
                   const node_exchange_outcome& outcome, const std::string& logged) {
    auto number = [](int32_t v) { return std::to_string(v); };
    auto with_log = [&](std::string text) {
        return outcome.logged != 0 ? text + " (the monitor logged: " + logged + ")" : text;
    };
    constexpr auto none = static_cast<int32_t>(qvx_no_monitor_handle);
    switch (code) {
    case qvx_command_register:
        if (answer == none) {
            return {"refused",
                    with_log("refused: the monitor does not watch pid " + number(argument)), true};
        }
        switch (outcome.unwatched) {
        case unwatched_table_full:
            return {"not-watched",
                    "registered, not watched: monitor handle " + number(answer) + " for pid " +
                        number(argument) + ", but the table is full (32 ACBs of 63 processes)",
                    false};
        case unwatched_shut_down:
            return {"not-watched",
                    "registered, not watched: monitor handle " + number(answer) + " for pid " +
                        number(argument) + ", but the watching is shut down (command 3)",
                    false};
        case unwatched_no_watcher:
            return {"not-watched",
                    with_log("registered, not watched: monitor handle " + number(answer) +
                             " for pid " + number(argument) + ", but no watcher could be set up"),
                    false};
        default:
            return {"registered",
                    "registered: pid " + number(argument) + " is watched under monitor handle " +
                        number(answer),
                    false};
        }
    case qvx_command_deregister:
        if (argument == none) {
            return {"nothing", "nothing to deregister: -1 is no monitor handle", false};
        }
        if (outcome.logged != 0) {
            return {"refused",
                    with_log("not deregistered: the monitor holds no monitor handle " +
                             number(argument)),
                    true};
        }
        return {"deregistered",
                "deregistered: the monitor closed monitor handle " + number(argument), false};
    case qvx_command_shutdown:
        return {"shut-down",
                "shut down: the monitor watches nothing from now on; registrations are handed out "
                "but not watched until it stops",
                false};
    default:
        if (outcome.logged != 0) {
            return {"refused", with_log("not a command: the argument is left as it was"), true};
        }
        return {"unknown", "not a command the monitor knows; it wrote no error-log entry", false};
    }
}

int cmd_cmd(const command_line& line) {
    const char* command = "cmd";
    expect_operands(line, 2);
    int32_t code = 0, argument = 0;
    if (!parse_int32(line.operands[0], &code, false)) {
        usage_error(command, "CODE is not a 32-bit number: %s", line.operands[0]);
    }
    if (!parse_int32(line.operands[1], &argument, true)) {
        usage_error(command, "ARG is not a 32-bit number: %s", line.operands[1]);
    }
    if (code == qvx_command_shutdown && !line.force) {
        usage_error(command,
                    "command 3 shuts down all watching until the monitor stops: give --force to "
                    "send it");
    }
    attach_or_fail(command);
    int32_t answer = argument;
    node_exchange_outcome outcome{};
    int32_t rc = client_command(code, &answer, &outcome);
    if (rc != node_ok) {
        fail(command, "%s", client_why());
    }
    log_record entry;
    if (outcome.logged != 0) {
        entry.first = outcome.first;
        entry.message = outcome.message;
        entry.reason = outcome.reason;
        entry.severity = 'E';
        for (int i = 0; i < outcome.insert_count && i < 3; ++i) {
            entry.inserts.emplace_back(outcome.inserts[i]);
        }
    }
    std::string logged = outcome.logged != 0 ? log_words(entry) : "";
    cmd_answer a = explain(code, argument, answer, outcome, logged);
    if (line.json) {
        std::printf("{\"code\":%d,\"argument\":%d,\"answer\":%d,\"meaning\":\"%s\",\"text\":%s,"
                    "\"logged\":%s}\n",
                    static_cast<int>(code), static_cast<int>(argument), static_cast<int>(answer),
                    a.key, json_string(a.words).c_str(),
                    outcome.logged != 0 ? json_string(logged).c_str() : "null");
    } else {
        std::printf("%d %s\n", static_cast<int>(answer), a.words.c_str());
    }
    return a.refused ? exit_failure : exit_done;
}

int cmd_sdl(const command_line& o) {
    const char* command = "sdl";
    if (!o.operands.empty() && std::strcmp(o.operands[0], "add") == 0) {
        expect_operands(o, 2);
        check_name(command, o.operands[1]);
        int32_t rc = node_sdl_add(attach_or_fail(command), o.operands[1]);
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

// The qvxhlm01 in qvxnode's own directory, as they are installed; null when there is none.
const char* monitor_beside_tool() {
    static std::string path;
    return host_beside_self("qvxhlm01", &path) ? path.c_str() : nullptr;
}

int cmd_start(const command_line& line) {
    expect_operands(line, 0);
    const char* path = line.monitor;
    if (path == nullptr) {
        path = monitor_beside_tool();
    }
    if (path == nullptr) {
        path = default_monitor_path();
    }
    if (path == nullptr) {
        fail("start", "no monitor program: no qvxhlm01 beside qvxnode, in this build or on PATH; "
                      "use --monitor");
    }
    uint32_t policy = restart_never;
    if (line.restart != nullptr && std::strcmp(line.restart, "on-failure") == 0) {
        policy = restart_on_failure;
    } else if (line.restart != nullptr && std::strcmp(line.restart, "always") == 0) {
        policy = restart_always;
    } else if (line.restart != nullptr && std::strcmp(line.restart, "no") != 0) {
        usage_error("start", "--restart takes no, on-failure or always: %s", line.restart);
    }
    if (line.foreground && policy != restart_never && manager_present()) {
        // One of the two restarts: under a service manager, the manager's Restart=.
        usage_error("start",
                    "--restart %s with --foreground under a service manager ($NOTIFY_SOCKET): "
                    "its own Restart= restarts the keeper",
                    line.restart);
    }
    return start_monitor(path, policy, line.foreground);
}

int cmd_stop(const command_line& line) {
    expect_operands(line, 0);
    int32_t timeout = 10000;
    if (line.timeout != nullptr && !parse_timeout_ms(line.timeout, &timeout)) {
        usage_error("stop", "--timeout takes seconds (10, 1.5, 5s): %s", line.timeout);
    }
    return stop_monitor(timeout);
}

int cmd_version(const command_line& line) {
    expect_operands(line, 0);
    std::printf("qvxnode %s\n", QVX_VERSION);
    return exit_done;
}

// A command's help, with what this platform adds to it.
void print_help(const command_entry* command) {
    std::fputs(command->help, stdout);
    if (const char* note = launch_help_note(command->name)) {
        std::fputs(note, stdout);
    }
}

int cmd_help(const command_line& line) {
    if (line.operands.size() > 1) {
        expect_operands(line, 1);
    }
    if (line.operands.empty()) {
        std::fputs(tool_help, stdout);
        return exit_done;
    }
    const command_entry* about = find_command(line.operands[0]);
    if (about == nullptr) {
        usage_error(nullptr, "unknown command %s", line.operands[0]);
    }
    print_help(about);
    return exit_done;
}

// What journal, log and events say of TIME.
#define TIME_HELP                                                                                  \
    "\n\nTIME is ISO 8601 in UTC with a Z or an offset (2026-12-18T10:00:00Z,\n"                   \
    "2026-12-18T11:00+01:00), or without one in local time (2026-12-18 10:00,\n"                   \
    "2026-12-18), or relative to now: 30s, 10min, 2h, 1d (each may end in \" ago\"),\n"            \
    "now, today, yesterday."

// The options of journal, log and events.
constexpr unsigned record_options = bit(opt_json) | bit(opt_follow) | bit(opt_lines) |
                                    bit(opt_since) | bit(opt_until) | bit(opt_pid);

const command_entry commands[] = {
    {"init", 0, false, cmd_init,
     "Usage: qvxnode init\n\nCreates the node in its directory: the directory itself when it is "
     "missing (mode\n0700), the segment, the error log and the journal. Refused when a node is "
     "there\nalready, and in a directory that holds a file of a node's name that no node made.\n"},
    {"start", bit(opt_monitor) | bit(opt_restart) | bit(opt_foreground), false, cmd_start,
     "Usage: qvxnode start [--monitor PATH] [--restart POLICY]\n\nStarts the monitor for this "
     "node in the background, puts the start message on its\nqueue, waits for its "
     "acknowledgement and prints the pid of the monitor that\nserves. A keeper process stays "
     "with the monitor and records how it ended.\nPOLICY is no (the default) or on-failure: "
     "the keeper starts a monitor that\nended by a signal or with a non-zero status again, "
     "after a delay that doubles\nfrom 100 ms to 3.2 s (journal: RESTART), until qvxnode stop. "
     "The monitor's\noutput goes to monitor.out in the node directory. PATH defaults to the\n"
     "qvxhlm01 beside qvxnode (as they are installed), else to the qvxhlm01 of this\nbuild, "
     "else to qvxhlm01 on PATH. While another qvxnode start is starting a\nmonitor, this one "
     "waits for it.\n"},
    {"stop", bit(opt_timeout), false, cmd_stop,
     "Usage: qvxnode stop [--timeout SECONDS]\n\nSends the monitor a stop request, waits for "
     "its acknowledgement and for the\nmonitor's end, and prints its exit status. A monitor "
     "that has not ended within\nSECONDS (default 10) is ended with SIGKILL, and stop says so. "
     "Exits 0 only\nwhen the monitor exited with status 0. Its keeper starts no monitor again "
     "after\na stop.\n"},
    {"status", bit(opt_json), false, cmd_status,
     "Usage: qvxnode status [--json]\n\n"
     "One screen of what matters: the monitor's state, pid, keeper and uptime, how\n"
     "often a monitor started on this node and how the last one ended; whether its\n"
     "watching was shut down by command 3; the ACBs in use, the processes watched\n"
     "and the registrations that are not (table full, shut down), the entries\n"
     "waiting for adoption and those of ended processes; registrations, cleanups\n"
     "and failed cleanups so far; the sizes of the journal and the error log, and\n"
     "any line that could not be written to them.\n\n"
     "Exits 0 when a monitor serves and watches, 3 when none does (no monitor, one\n"
     "that is starting or stopping, or one whose watching was shut down), 1 when\n"
     "the node cannot be read.\n\n"
     "--json: one object with the keys node, monitor (none, attached, serving,\n"
     "stopping), pid, keeper, ended_pid, ended (none, exit, signal), ended_value,\n"
     "processes, sdl, queued, serving (true when the exit status is 0), shut_down,\n"
     "shut_down_at (a time, or null), started_at (a time, or null), uptime_s (-1\n"
     "without a monitor), starts, acbs, watched, unwatched, waiting, ended_entries,\n"
     "registrations, refused, cleanups, failed_cleanups, journal_bytes, log_bytes,\n"
     "write_failures, last_write_failure (a time, or null),\n"
     "last_write_failure_file (journal, errorlog, or null), journal and log (how\n"
     "writing each goes: ok, \"write failed: REASON\" or \"not rotated: REASON\", with\n"
     "the lines lost).\n"},
    {"ps", bit(opt_json) | bit(opt_all), false, cmd_ps,
     "Usage: qvxnode ps [-a|--all] [--json]\n\n"
     "The node's process entries: pid, the process's start time, its watch state,\n"
     "the monitor handle where it means something, the resource name and the\n"
     "process's command line. Watch states: watched; waiting for adoption (no\n"
     "monitor serves, or it has not adopted yet); not watched: table full (all 32\n"
     "ACBs of 63 processes were full); not watched: not opened (the monitor could\n"
     "not open the process); not watched: no watcher; shut down (command 3 ended\n"
     "all watching); monitor stopping; ended (the process has ended and its entry is\n"
     "still listed). --all adds the last 64 entries that a cleanup removed, as\n"
     "ended and cleaned, with the time of their cleanup.\n\n"
     "--json: one object per line with the keys pid, name, handle (the entry's\n"
     "monitor handle, -1: none), alive, state (watched, waiting, table-full,\n"
     "not-opened, no-watcher, shut-down, stopping, ended, cleaned, unknown), started\n"
     "(a time, or null), command (or null), cleaned_at (a time, or null) and rc (the\n"
     "cleanup's return code, or null).\n"},
    {"top", bit(opt_once), false, cmd_top,
     "Usage: qvxnode top [--once]\n\n"
     "A live view of the node, refreshed every second until interrupted: the\n"
     "monitor, the occupancy of its 32 ACBs (63 processes each; '.' never used),\n"
     "registrations and cleanups per second, and the last deaths with their\n"
     "latencies. top watches the watched processes itself (pidfd_open): for each\n"
     "end it sees, \"seen to cleanup\" runs from the moment it saw that end to the\n"
     "journal's CLEANUP line for the pid (\"cleaned first\" when the cleanup came\n"
     "before top saw the end). For every cleanup the node measures \"cleanup\":\n"
     "from the monitor's QVX_DELSDL for the ended process to the end of its\n"
     "deregistration. Neither includes the time the kernel takes to tell a waiter\n"
     "of an end.\n\n"
     "--once: one frame, for scripts; its rates are taken over one second.\n"},
    {"metrics", bit(opt_write), false, cmd_metrics,
     "Usage: qvxnode metrics [--write FILE]\n\n"
     "The node's counters and gauges in the Prometheus text exposition format:\n"
     "registrations, refused and unwatched registrations, deregistrations, cleanups\n"
     "and failed cleanups, monitor starts, whether a monitor serves and watches,\n"
     "ACBs in use, watched and unwatched processes, entries waiting and of ended\n"
     "processes, failed record writes, and the cleanup latency (last, p99 over the\n"
     "last 1024 cleanups, and a histogram). Each metric's HELP line says what it\n"
     "counts.\n\n"
     "--write FILE: writes them to FILE atomically (a file beside it, renamed over\n"
     "it), as node_exporter's textfile collector wants (FILE ending in .prom).\n"},
    {"run", bit(opt_name), true, cmd_run,
     "Usage: qvxnode run [--name NAME] [--] CMD [ARG...]\n\nCreates this process's entry with "
     "the resource name NAME (at most 16\ncharacters; default: CMD's name in capitals and "
     "\".QVXNODE\"), registers it\nwith the monitor, then runs CMD in the same process, so that "
     "the process the\nmonitor watches is CMD itself. With no monitor running, the entry "
     "waits\nfor adoption at the next start, and run says so on standard error; it says\n"
     "so too when the monitor hands out a handle but cannot watch the process (its\n"
     "table is full, or its watching is shut down). CMD is found as a shell finds\n"
     "it; exit status 127 when it is not found, 126 when it cannot be run (then\nnothing "
     "is registered). CMD and what follows it are CMD's own: no\noption "
     "of qvxnode is taken from them.\n"},
    {"enlist", bit(opt_name), false, cmd_enlist,
     "Usage: qvxnode enlist PID [--name NAME]\n\nCreates a process entry for the running "
     "process PID without registering it:\nthe monitor adopts it at its next start. NAME "
     "defaults to the process's\ncommand name in capitals and \".QVXNODE\".\n"},
    {"cmd", bit(opt_json) | bit(opt_force), false, cmd_cmd,
     "Usage: qvxnode cmd CODE ARG [--force] [--json]\n\nOne raw exchange on the command block: "
     "writes CODE and ARG, posts the\nrequest, waits until the monitor has served it and prints "
     "the argument\nafterwards with what it means. 1 registers the pid ARG (the answer is its\n"
     "monitor handle, or -1: refused), 2 deregisters the monitor handle ARG, 3 shuts\ndown all "
     "watching until the monitor stops and needs --force; the monitor\nlogs any other code "
     "as no command. An error-log entry that the monitor wrote\nwhile it served the "
     "exchange is shown in words. CODE and ARG are decimal;\nARG may be 0 to 4294967295 or "
     "negative.\n\nExits 1 when the monitor refused: a registration answered with -1, a\n"
     "deregistration of a handle it does not hold, a code it does not know.\n\n--json: one "
     "object with the keys code, argument, answer (the argument\nafterwards), meaning "
     "(registered, not-watched, refused, deregistered,\nnothing, shut-down, unknown), text and "
     "logged (the error-log entry in\nwords, or null).\n"},
    {"journal", record_options, false, cmd_journal,
     "Usage: qvxnode journal [-f|--follow] [-n|--lines N] [--since TIME] [--until TIME]\n"
     "                       [--pid PID] [--json]\n\nWhat the node did for the monitor, one "
     "event a line: "
     "DELSDL (name),\nCLEANUP (for, name, rc), RECOVER (sem, holder), EXCHANGE (requester, "
     "code,\ncompleted), INIT (resource, rc), ACK (to, code, rc), STOP, PURGE (rc),\nSTARTED "
     "(monitor, keeper), ENDED (monitor, status or signal), LOST (monitor),\nREJECT (call, "
     "why), CREATED (node), SWEEP (for, name, rc), RESTART (monitor,\nattempt, delay_ms), "
     "DAMAGED (why). journal.1, the journal before its last\nrotation, is read first "
     "when it is there.\n\n"
     "-f: after the lines there are, new lines as they come, until interrupted,\n"
     "across a rotation. -n N: only the last N lines (with -f: then the new ones).\n"
     "--since, --until: lines from, up to that time. --pid: lines written by the\n"
     "process PID or naming it (for, to, requester, holder, monitor, keeper).\n"
     "--json: one object per line with the keys time, pid (the caller), event and\n"
     "the event's own." TIME_HELP "\n"},
    {"log", record_options, false, cmd_log,
     "Usage: qvxnode log [-f|--follow] [-n|--lines N] [--since TIME] [--until TIME]\n"
     "                   [--pid PID] [--json]\n\nThe node's error log, one entry a line, in "
     "words: the time, the writer's pid,\nthe entry's names (the same name three times shown "
     "once), its severity (E or\nI), its message number and a line of text for it, e.g. "
     "\"603 an\noperating-system call failed: OpenProcess, 87\". errorlog.1, the log before "
     "its\nlast rotation, is read first when it is there.\n\n"
     "-f, -n, --since and --until as for journal; --pid: entries written by the\n"
     "process PID. --json: one object per line with the keys time, pid, first, msg,\n"
     "severity, reason, names, inserts and text (the words)." TIME_HELP "\n"},
    {"events", record_options, false, cmd_events,
     "Usage: qvxnode events [-f|--follow] [-n|--lines N] [--since TIME] [--until TIME]\n"
     "                      [--pid PID] [--json]\n\nOne timeline: the journal and the error "
     "log merged by time, each line marked\njournal or log. Options as for journal. --json: the "
     "objects of journal and\nlog --json, each with the key source (journal or log) "
     "first." TIME_HELP "\n"},
    {"sdl", bit(opt_json), false, cmd_sdl,
     "Usage: qvxnode sdl [--json]\n       qvxnode sdl add NAME\n\nLists the node's SDL entries "
     "(--json: one object per line with the key\nname), or adds one with the resource name "
     "NAME (at most 16 characters).\n"},
    {"destroy", 0, false, cmd_destroy,
     "Usage: qvxnode destroy\n\nRemoves the node's own files (the segment, the error log, the "
     "journal and\nmonitor.out) and, when init made the directory and nothing else is left in "
     "it,\nthe directory. Refused while a monitor runs.\n"},
    {"help", 0, false, cmd_help,
     "Usage: qvxnode help [COMMAND]\n\nWhat qvxnode does and takes, or with COMMAND what that "
     "command does and\ntakes; the same as qvxnode --help and qvxnode COMMAND --help.\n"},
    {"version", 0, false, cmd_version,
     "Usage: qvxnode version\n\nPrints the version of qvxnode; the same as qvxnode "
     "--version.\n"},
};

const command_entry* find_command(const char* name) {
    for (const command_entry& c : commands) {
        if (std::strcmp(c.name, name) == 0) {
            return &c;
        }
    }
    return nullptr;
}

} // namespace

bool parse_int32(const char* text, int32_t* out, bool allow_unsigned) {
    const char* digits = text != nullptr && text[0] == '-' ? text + 1 : text;
    if (digits == nullptr || *digits == '\0') {
        return false;
    }
    for (const char* c = digits; *c != '\0'; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) {
            return false;
        }
    }
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    long long top = allow_unsigned ? 0xFFFFFFFFLL : INT32_MAX;
    if (errno != 0 || v < INT32_MIN || v > top) {
        return false;
    }
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

void expect_operands(const command_line& line, size_t count) {
    if (line.operands.size() != count) {
        usage_error(line.command->name, "expects %zu operand%s", count, count == 1 ? "" : "s");
    }
}

void fail(const char* command, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(command, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::exit(exit_failure);
}

void usage_error(const char* command, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(command, format, args);
    va_end(args);
    if (command != nullptr) {
        std::fprintf(stderr, " (try qvxnode %s --help)\n", command);
    } else {
        std::fprintf(stderr, " (try qvxnode --help)\n");
    }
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
    launch_keeper_entry(argc, argv);
    command_line line = parse_command_line(argc, argv);
    if (line.version) {
        std::printf("qvxnode %s\n", QVX_VERSION);
        return exit_done;
    }
    if (line.help) {
        if (line.command != nullptr) {
            print_help(line.command);
        } else {
            std::fputs(tool_help, stdout);
        }
        return exit_done;
    }
    if (line.command == nullptr) {
        usage_error(nullptr, "no command");
    }
    unsigned foreign = line.given & ~(line.command->options | global_options);
    for (const option_spec& s : option_specs) {
        if ((foreign & bit(s.id)) != 0) {
            usage_error(line.command->name, "unknown option %s", line.spelled[s.id].c_str());
        }
    }
    if (line.command->run != cmd_help && line.command->run != cmd_version) {
        choose_node_directory(line);
    }
    return line.command->run(line);
}
