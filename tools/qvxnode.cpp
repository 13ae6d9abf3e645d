// qvxnode, the operator tool of a node: creates and removes the node, starts and stops the
// monitor, runs and enlists client processes, and lists the node's processes, error log,
// journal and SDL entries. Single-threaded; start and stop are in monitor_control.cpp.
#include "tools/qvxnode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "node/client.h"
#include "node/entries.h"
#include "node/listing.h"
#include "node/node.h"
#include "node/queue.h"
#include "node/sdl.h"

#ifndef QVX_VERSION
#define QVX_VERSION "unknown"
#endif

namespace {

constexpr const char* tool_help = R"(Usage: qvxnode [OPTION...] COMMAND [ARGUMENT...]

The operator tool of a node: one directory with the node's shared segment, its error log and
its journal. The directory is --node DIR, else $QVX_NODE_DIR, else $XDG_RUNTIME_DIR/qvx-node,
else /tmp/qvx-node-UID. A directory that another user owns or may write is refused.

Commands:
  init                              create the node
  start [--monitor PATH]            start the monitor; prints its pid
  stop                              stop the monitor; prints its exit status
  run [--name NAME] [--] CMD [ARG...]
                                    run CMD as a client of the node, watched by the monitor
  enlist PID [--name NAME]          list a running process for adoption at the next start
  cmd CODE ARG                      one raw exchange on the command block
  ps [--json]                       the process entries
  log [--json]                      the error log
  journal [--json]                  the journal: what the node did for the monitor
  sdl [--json] | sdl add NAME       the SDL entries; add one
  status [--json]                   the node and its monitor
  destroy                           remove the node (refused while a monitor runs)
  help [COMMAND]                    this text, or what COMMAND does and takes
  version                           the version of qvxnode

Options:
  -n, --node DIR                    the node directory
  -h, --help                        this text; after COMMAND, what COMMAND does and takes
      --version                     the version of qvxnode

Options may stand anywhere on the line, before or after COMMAND; a value follows its option
as a word of its own (--node DIR, -n DIR) or after '=' (--node=DIR). "--" ends the options.
Numbers are decimal. Exit status: 0 done, 1 failure, 2 usage error.
)";

// Every option of the tool. The global ones (node, help, version) go with every command; the
// others only with the commands whose entry lists them.
enum option_id : unsigned { opt_node, opt_help, opt_version, opt_json, opt_name, opt_monitor };

struct option_spec {
    option_id id;
    const char* long_name; // without its dashes
    char short_name;       // 0: none
    const char* value;     // what its value is called; null: it takes none
};

const option_spec option_specs[] = {
    {opt_node, "node", 'n', "DIR"},       {opt_help, "help", 'h', nullptr},
    {opt_version, "version", 0, nullptr}, {opt_json, "json", 0, nullptr},
    {opt_name, "name", 0, "NAME"},        {opt_monitor, "monitor", 0, "PATH"},
};

constexpr unsigned bit(option_id id) {
    return 1u << id;
}
constexpr unsigned global_options = bit(opt_node) | bit(opt_help) | bit(opt_version);

struct command_entry;

// A command line, parsed: the command, the options given, the operands in their order.
struct command_line {
    const command_entry* command = nullptr;
    const char* node = nullptr;
    bool help = false;
    bool version = false;
    bool json = false;
    const char* name = nullptr;
    const char* monitor = nullptr;
    std::vector<char*> operands;
    unsigned given = 0;                           // bit(option_id) of every option given
    std::string spelled[std::size(option_specs)]; // how each was written
};

struct command_entry {
    const char* name;
    unsigned options; // what it takes besides the global options
    // The first operand ends the options: what follows is a command line of its own (run).
    bool operands_end_options;
    int (*run)(const command_line&);
    const char* help;
};

const command_entry* find_command(const char* name);

void report(const char* command, const char* format, va_list args) {
    std::fflush(stdout);
    std::fprintf(stderr, "qvxnode: ");
    if (command != nullptr) {
        std::fprintf(stderr, "%s: ", command);
    }
    std::vfprintf(stderr, format, args);
}

// A decimal 32-bit number: an optional '-' and digits, nothing else (leading zeros are no
// octal). With allow_unsigned, 2^31 to 2^32-1 as well, kept as their 32-bit pattern.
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

void expect_operands(const command_line& line, size_t count) {
    if (line.operands.size() != count) {
        usage_error(line.command->name, "expects %zu operand%s", count, count == 1 ? "" : "s");
    }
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
        std::string path;
        char resolved[PATH_MAX];
        if (realpath(dir, resolved) != nullptr) {
            path = resolved;
        } else if (dir[0] == '/') {
            path = dir;
        } else {
            char cwd[PATH_MAX];
            if (getcwd(cwd, sizeof cwd) == nullptr) {
                fail(command_name(line), "cannot tell the current directory: %s",
                     std::strerror(errno));
            }
            path = std::string(cwd) + "/" + dir;
        }
        setenv("QVX_NODE_DIR", path.c_str(), 1);
    }
    const char* chosen = node_directory();
    struct stat st;
    if (lstat(chosen, &st) != 0) {
        if (errno != ENOENT) {
            fail(command_name(line), "cannot examine %s: %s", chosen, std::strerror(errno));
        }
        return; // not there yet: init makes it, mode 0700
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        fail(command_name(line),
             "%s is not a directory of this user that only this user may write: refused as a "
             "node directory",
             chosen);
    }
}

// The node's files, and the mark that init made the directory: destroy removes these and no
// other file, and the directory only when the mark is there.
constexpr const char* made_by_init_file = ".made-by-init";
constexpr const char* node_files[] = {node_segment_file, node_log_file, node_journal_file,
                                      node_monitor_output_file};

std::string node_path(const char* file) {
    char path[PATH_MAX];
    node_file(path, sizeof path, file);
    return path;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int cmd_init(const command_line& line) {
    const char* command = "init";
    expect_operands(line, 0);
    const char* dir = node_directory();
    bool made = mkdir(dir, 0700) == 0;
    if (!made && errno != EEXIST) {
        fail(command, "cannot create %s: %s", dir, std::strerror(errno));
    }
    if (!made && !exists(node_path(node_segment_file))) {
        // A directory of the user's own: the node takes no file it did not make.
        for (const char* file : node_files) {
            if (exists(node_path(file))) {
                fail(command, "%s holds a file %s of no node: refused", dir, file);
            }
        }
    }
    if (made) {
        int fd = open(node_path(made_by_init_file).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      0600);
        if (fd < 0) {
            int error = errno;
            rmdir(dir);
            fail(command, "cannot create %s: %s", node_path(made_by_init_file).c_str(),
                 std::strerror(error));
        }
        close(fd);
    }
    char why[PATH_MAX + 200] = "";
    if (node_create(why, sizeof why) != node_ok) {
        if (made) {
            unlink(node_path(made_by_init_file).c_str());
            rmdir(dir);
        }
        fail(command, "%s", why);
    }
    std::printf("%s\n", dir);
    return exit_done;
}

int cmd_destroy(const command_line& line) {
    const char* command = "destroy";
    expect_operands(line, 0);
    if (!exists(node_path(node_segment_file))) {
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
    for (const char* file : node_files) {
        if (unlink(node_path(file).c_str()) != 0 && errno != ENOENT) {
            fail(command, "cannot remove %s: %s", node_path(file).c_str(), std::strerror(errno));
        }
    }
    struct stat st;
    std::string mark = node_path(made_by_init_file);
    if (lstat(mark.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return exit_done; // init found the directory there: it stays
    }
    if (unlink(mark.c_str()) != 0) {
        fail(command, "cannot remove %s: %s", mark.c_str(), std::strerror(errno));
    }
    if (rmdir(node_directory()) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) {
            std::printf("%s holds other files: left in place\n", node_directory());
            return exit_done;
        }
        fail(command, "cannot remove %s: %s", node_directory(), std::strerror(errno));
    }
    return exit_done;
}

int cmd_run(const command_line& line) {
    const char* command = "run";
    const std::vector<char*>& cmd_words = line.operands;
    if (cmd_words.empty()) {
        usage_error(command, "no command to run");
    }
    std::string name = line.name != nullptr ? line.name : name_from_program(cmd_words[0]);
    check_name(command, name.c_str());
    attach_or_fail(command);
    uint32_t handle = 0;
    auto pid = static_cast<int32_t>(getpid());
    int32_t rc = client_attach(name.c_str(), pid, &handle);
    if (rc != node_ok) {
        fail(command, "cannot register %s: %s", name.c_str(), node_rc_text(rc));
    }
    std::vector<char*> argv = cmd_words;
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    int error = errno;
    client_detach(pid);
    fail(command, "cannot run %s: %s", argv[0], std::strerror(error));
}

int cmd_enlist(const command_line& line) {
    const char* command = "enlist";
    expect_operands(line, 1);
    int32_t pid = 0;
    if (!parse_int32(line.operands[0], &pid, false) || pid <= 0) {
        usage_error(command, "not a pid: %s", line.operands[0]);
    }
    attach_or_fail(command);
    if (!process_alive(pid)) {
        fail(command, "no running process %d", static_cast<int>(pid));
    }
    std::string name;
    if (line.name != nullptr) {
        name = line.name;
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
    attach_or_fail(command);
    int32_t rc = client_command(code, &argument);
    if (rc != node_ok) {
        fail(command, "%s", node_rc_text(rc));
    }
    std::printf("%d\n", static_cast<int>(argument));
    return exit_done;
}
int cmd_ps(const command_line& o) {
    const char* command = "ps";
    expect_operands(o, 0);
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
    };
    std::vector<qvx_process_entry*> entries(node_entry_count);
    int n = node_list_entries(seg, entries.data(), node_entry_count);
    std::vector<row> rows;
    for (int i = 0; i < n; ++i) {
        row r{entries[i]->pid, {}, static_cast<int32_t>(entries[i]->monitor_handle)};
        std::memcpy(r.name, entries[i]->resource_name, qvx_name_size - 1);
        rows.push_back(r);
    }
    QVX_REL_SEM(&seg->nib.semaphore);
    if (!o.json) {
        std::printf("%8s  %-16s  %10s  %s\n", "PID", "NAME", "HANDLE", "ALIVE");
    }
    for (const row& r : rows) {
        bool alive = process_alive(r.pid);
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

int cmd_log(const command_line& o) {
    expect_operands(o, 0);
    attach_or_fail("log");
    for (const log_record& r : read_log()) {
        std::printf("%s\n", (o.json ? log_json(r) : log_text(r)).c_str());
    }
    return exit_done;
}

int cmd_journal(const command_line& o) {
    expect_operands(o, 0);
    attach_or_fail("journal");
    for (const journal_record& r : read_journal()) {
        std::printf("%s\n", (o.json ? journal_json(r) : journal_text(r)).c_str());
    }
    return exit_done;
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

int cmd_status(const command_line& o) {
    const char* command = "status";
    expect_operands(o, 0);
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
    int32_t keeper = process_alive(h.keeper_pid) ? h.keeper_pid : 0;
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

// The qvxhlm01 in qvxnode's own directory, as they are installed; null when there is none.
const char* monitor_beside_tool() {
    static char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return nullptr;
    }
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    constexpr char name[] = "qvxhlm01";
    if (slash == nullptr || static_cast<size_t>(slash + 1 - path) + sizeof name > sizeof path) {
        return nullptr;
    }
    std::memcpy(slash + 1, name, sizeof name);
    return access(path, X_OK) == 0 ? path : nullptr;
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
    return start_monitor(path);
}

int cmd_stop(const command_line& line) {
    expect_operands(line, 0);
    return stop_monitor();
}

int cmd_version(const command_line& line) {
    expect_operands(line, 0);
    std::printf("qvxnode %s\n", QVX_VERSION);
    return exit_done;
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
    std::fputs(about->help, stdout);
    return exit_done;
}

const command_entry commands[] = {
    {"init", 0, false, cmd_init,
     "Usage: qvxnode init\n\nCreates the node in its directory: the directory itself when it is "
     "missing (mode\n0700), the segment, the error log and the journal. Refused when a node is "
     "there\nalready, and in a directory that holds a file of a node's name that no node made.\n"},
    {"start", bit(opt_monitor), false, cmd_start,
     "Usage: qvxnode start [--monitor PATH]\n\nStarts the monitor for this node in the "
     "background, puts the start message on its\nqueue, waits for its acknowledgement and "
     "prints the monitor's pid. A keeper\nprocess stays with the monitor and records how it "
     "ended. The monitor's output\ngoes to monitor.out in the node directory. PATH defaults to "
     "the qvxhlm01 beside\nqvxnode (as they are installed), else to the qvxhlm01 of this build, "
     "else "
     "to\nqvxhlm01 on PATH.\n"},
    {"stop", 0, false, cmd_stop,
     "Usage: qvxnode stop\n\nSends the monitor a stop request, waits for its acknowledgement "
     "and for the\nmonitor's end, and prints its exit status. Exits 0 only when the monitor\n"
     "exited with status 0.\n"},
    {"run", bit(opt_name), true, cmd_run,
     "Usage: qvxnode run [--name NAME] [--] CMD [ARG...]\n\nCreates this process's entry with "
     "the resource name NAME (at most 16\ncharacters; default: CMD's name in capitals and "
     "\".QVXNODE\"), registers it\nwith the monitor, then runs CMD in the same process, so that "
     "the process the\nmonitor watches is CMD itself. With no monitor running, the entry "
     "waits\nfor adoption at the next start. CMD and what follows it are CMD's own: no\noption "
     "of qvxnode is taken from them.\n"},
    {"enlist", bit(opt_name), false, cmd_enlist,
     "Usage: qvxnode enlist PID [--name NAME]\n\nCreates a process entry for the running "
     "process PID without registering it:\nthe monitor adopts it at its next start. NAME "
     "defaults to the process's\ncommand name in capitals and \".QVXNODE\".\n"},
    {"cmd", 0, false, cmd_cmd,
     "Usage: qvxnode cmd CODE ARG\n\nOne raw exchange on the command block: writes CODE and "
     "ARG, posts the\nrequest, waits until the monitor has served it and prints the "
     "argument\nafterwards. 1 registers the pid ARG, 2 deregisters the monitor handle ARG;\nany "
     "other code is logged by the monitor as unrecognised. CODE and ARG are\ndecimal; ARG "
     "may be 0 to 4294967295 or negative.\n"},
    {"ps", bit(opt_json), false, cmd_ps,
     "Usage: qvxnode ps [--json]\n\nThe node's process entries: pid, resource name, monitor "
     "handle (-1: none),\nand whether the process is alive. --json: one object per line with "
     "the keys\npid, name, handle, alive.\n"},
    {"log", bit(opt_json), false, cmd_log,
     "Usage: qvxnode log [--json]\n\nThe node's error log. --json: one object per line with "
     "the keys time, pid,\nfirst, msg, severity, reason, names, inserts.\n"},
    {"journal", bit(opt_json), false, cmd_journal,
     "Usage: qvxnode journal [--json]\n\nWhat the node did for the monitor, one event a line: "
     "DELSDL (name),\nCLEANUP (for, rc), RECOVER (sem, holder), EXCHANGE (requester, code,\n"
     "completed), INIT (resource, rc), ACK (to, code, rc), STOP, PURGE (rc),\nSTARTED "
     "(monitor, keeper), ENDED (monitor, status or signal), LOST (monitor),\nREJECT (call, "
     "why), CREATED (node). --json: one object per line with the\nkeys time, pid (the caller), "
     "event and the event's own.\n"},
    {"sdl", bit(opt_json), false, cmd_sdl,
     "Usage: qvxnode sdl [--json]\n       qvxnode sdl add NAME\n\nLists the node's SDL entries "
     "(--json: one object per line with the key\nname), or adds one with the resource name "
     "NAME (at most 16 characters).\n"},
    {"status", bit(opt_json), false, cmd_status,
     "Usage: qvxnode status [--json]\n\nThe node directory, the monitor's state and pid, its "
     "keeper, how the last\nmonitor ended, and the counts of process entries, SDL entries and "
     "queued\nmessages.\n"},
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
    command_line line = parse_command_line(argc, argv);
    if (line.version) {
        std::printf("qvxnode %s\n", QVX_VERSION);
        return exit_done;
    }
    if (line.help) {
        std::fputs(line.command != nullptr ? line.command->help : tool_help, stdout);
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
