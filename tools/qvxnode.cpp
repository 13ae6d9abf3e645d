// qvxnode, the operator tool of a node: creates and removes the node, starts and stops the
// monitor, runs and enlists client processes, and lists the node's processes, error log,
// journal and SDL entries. Single-threaded. Here: the table of commands, help, version and
// main; the command line is in command_line.cpp, the help texts in help_texts.cpp.
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/command_line.h"
#include "tools/help_texts.h"
#include "tools/launch.h"
#include "tools/qvxnode.h"
#include "tools/times.h"
#include "tools/service_manager.h"

#ifndef QVX_VERSION
// Used when the build defines no QVX_VERSION of its own, so that the version command and --version
// have a string to print either way.
#define QVX_VERSION "unknown"
#endif

namespace {

int cmd_version(const command_line& line);
int cmd_help(const command_line& line);

// The options of journal, log and events.
constexpr unsigned record_options = bit(opt_json) | bit(opt_output) | bit(opt_follow) |
                                    bit(opt_lines) | bit(opt_reverse) | bit(opt_since) |
                                    bit(opt_until) | bit(opt_pid) | bit(opt_utc);
constexpr unsigned json_options = bit(opt_json) | bit(opt_output);

const command_entry commands[] = {
    {"init", bit(opt_log_max_bytes) | bit(opt_name), false, cmd_init, help_init},
    {"start", bit(opt_monitor) | bit(opt_restart) | bit(opt_foreground) | bit(opt_cpu), false,
     cmd_start, help_start},
    {"stop", bit(opt_timeout), false, cmd_stop, help_stop},
    {"status", json_options | bit(opt_quiet) | bit(opt_utc), false, cmd_status, help_status},
    {"ps", json_options | bit(opt_all) | bit(opt_utc), false, cmd_ps, help_ps},
    {"top", bit(opt_once) | bit(opt_delay) | bit(opt_iterations) | bit(opt_batch) | bit(opt_utc),
     false, cmd_top, help_top},
    {"metrics", bit(opt_write), false, cmd_metrics, help_metrics},
    {"run", bit(opt_name), true, cmd_run, help_run},
    {"enlist", bit(opt_name) | bit(opt_force), false, cmd_enlist, help_enlist},
    {"cmd", json_options | bit(opt_force), false, cmd_cmd, help_cmd},
    {"journal", record_options, false, cmd_journal, help_journal},
    {"log", record_options | bit(opt_priority), false, cmd_log, help_log},
    {"events", record_options | bit(opt_priority), false, cmd_events, help_events},
    {"sdl", json_options, false, cmd_sdl, help_sdl},
    {"repair", bit(opt_release_lock), false, cmd_repair, help_repair},
    {"destroy", 0, false, cmd_destroy, help_destroy},
    {"service", 0, false, cmd_service, help_service},
    {"help", 0, false, cmd_help, help_help},
    {"version", 0, false, cmd_version, help_version},
};

int cmd_version(const command_line& line) {
    expect_operands(line, 0);
    std::printf("qvxnode %s\n", QVX_VERSION);
    return exit_done;
}

// A command's help, with what this platform adds to it.
void print_help(const command_entry* command) {
    std::fputs(command->help, stdout);
    // The note is null where the platform has nothing to add, as on Linux for every command.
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
        refuse_unknown_command(line.operands[0]);
    }
    print_help(about);
    return exit_done;
}

} // namespace

std::vector<const char*> command_names() {
    std::vector<const char*> names;
    for (const command_entry& c : commands) {
        names.push_back(c.name);
    }
    return names;
}

// Serves both the parser and help. Null means there is no such command, and each caller turns that
// into its own usage error.
const command_entry* find_command(const char* name) {
    for (const command_entry& c : commands) {
        if (std::strcmp(c.name, name) == 0) {
            return &c;
        }
    }
    return nullptr;
}

int main(int argc, char** argv) {
    launch_keeper_entry(argc, argv);
    manager_service_entry(argc, argv);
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
    refuse_foreign_options(line);
    show_times_in_utc(line.utc);
    // status of several nodes runs a qvxnode for each, which chooses its own.
    bool several = line.command->run == cmd_status && line.nodes.size() > 1;
    if (line.command->run != cmd_help && line.command->run != cmd_version && !several) {
        choose_node_directory(line);
    }
    return line.command->run(line);
}
