// qvxnode's command line: the options every command may take, the commands' table, and the
// parser that reads a command line into a command_line (tools/qvxnode.h).
#pragma once

#include <cstddef>
#include <vector>

#include "tools/qvxnode.h"

// A command of the tool: its name, the options it takes, how it runs, its help text.
struct command_entry {
    const char* name;
    unsigned options; // what it takes besides the global options
    // The first operand ends the options: what follows is a command line of its own (run).
    bool operands_end_options;
    int (*run)(const command_line&);
    const char* help;
};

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
    opt_reverse,
    opt_priority,
    opt_output,
    opt_utc,
    opt_quiet,
    opt_delay,
    opt_iterations,
    opt_batch,
    opt_cpu,
    opt_foreground,
    opt_log_max_bytes,
    opt_release_lock,
};

struct option_spec {
    option_id id;
    const char* long_name; // without its dashes
    char short_name;       // 0: none
    const char* value;     // what its value is called; null: it takes none
};

// The option table, and its length.
extern const option_spec option_specs[];
extern const size_t option_count;

// The long name of the option, without its dashes.
const char* option_long_name(option_id id);

constexpr unsigned bit(option_id id) {
    return 1u << id;
}
constexpr unsigned global_options = bit(opt_node) | bit(opt_help) | bit(opt_version);

// The command of that name, null when there is none (the table is in qvxnode.cpp).
const command_entry* find_command(const char* name);

// Options anywhere, in the forms --long, --long VALUE, --long=VALUE, -s, -s VALUE, -sVALUE;
// the first word that is no option is the command, the rest are its operands. A word of a '-'
// and a digit is a (negative) number, no option. A usage error ends the process.
command_line parse_command_line(int argc, char** argv);

// The names of every command, in the table's order (qvxnode.cpp).
std::vector<const char*> command_names();

// The usage error for a word that names no command, suggesting the nearest one.
[[noreturn]] void refuse_unknown_command(const char* word);

// A usage error for the first option given that the line's command does not take.
void refuse_foreign_options(const command_line& line);

const char* command_name(const command_line& line);
