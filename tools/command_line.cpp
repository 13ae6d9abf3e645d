// qvxnode's command line (tools/command_line.h).
#include "tools/command_line.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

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
    {opt_cpu, "cpu", 0, "CPU"},
    {opt_foreground, "foreground", 0, nullptr},
    {opt_log_max_bytes, "log-max-bytes", 0, "SIZE"},
    {opt_release_lock, "release-lock", 0, nullptr},
};
static_assert(std::size(option_specs) <= std::extent_v<decltype(command_line::spelled)>);
const size_t option_count = std::size(option_specs);

namespace {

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
    case opt_timeout:
        line->timeout = value;
        break;
    case opt_cpu:
        line->cpu = value;
        break;
    case opt_foreground:
        line->foreground = true;
        break;
    case opt_log_max_bytes:
        line->log_max_bytes = value;
        break;
    case opt_release_lock: // read from line->given
        break;
    }
}

// --long, --long VALUE or --long=VALUE at argv[*i]; *i moves past a value in the next word.
void take_long_option(command_line* line, int argc, char** argv, int* i) {
    const char* word = argv[*i];
    const char* name = word + 2;
    const char* equals = std::strchr(name, '=');
    size_t length = equals != nullptr ? static_cast<size_t>(equals - name) : std::strlen(name);
    const option_spec* s = find_long(name, length);
    if (s == nullptr) {
        usage_error(command_name(*line), "unknown option --%.*s", static_cast<int>(length), name);
    }
    const char* value = nullptr;
    if (s->value == nullptr && equals != nullptr) {
        usage_error(command_name(*line), "--%s takes no value", s->long_name);
    } else if (s->value != nullptr) {
        if (equals == nullptr && *i + 1 >= argc) {
            usage_error(command_name(*line), "--%s needs a value: --%s %s", s->long_name,
                        s->long_name, s->value);
        }
        value = equals != nullptr ? equals + 1 : argv[++*i];
    }
    take_option(line, *s, std::string(word, 2 + length), value);
}

// A cluster of short options at argv[*i]; one that takes a value takes the rest of the word, or
// else the next word.
void take_short_options(command_line* line, int argc, char** argv, int* i) {
    for (const char* c = argv[*i] + 1; *c != '\0'; ++c) {
        const option_spec* s = find_short(*c, line->command);
        if (s == nullptr) {
            usage_error(command_name(*line), "unknown option -%c", *c);
        }
        const char* value = nullptr;
        if (s->value != nullptr) {
            if (c[1] == '\0' && *i + 1 >= argc) {
                usage_error(command_name(*line), "-%c needs a value: -%c %s", *c, *c, s->value);
            }
            value = c[1] != '\0' ? c + 1 : argv[++*i];
        }
        take_option(line, *s, std::string{'-', *c}, value);
        if (value != nullptr) {
            return;
        }
    }
}

} // namespace

const char* command_name(const command_line& line) {
    return line.command != nullptr ? line.command->name : nullptr;
}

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
            take_long_option(&line, argc, argv, &i);
        } else {
            take_short_options(&line, argc, argv, &i);
        }
    }
    return line;
}

void refuse_foreign_options(const command_line& line) {
    unsigned foreign = line.given & ~(line.command->options | global_options);
    for (const option_spec& s : option_specs) {
        if ((foreign & bit(s.id)) != 0) {
            usage_error(line.command->name, "unknown option %s", line.spelled[s.id].c_str());
        }
    }
}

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
