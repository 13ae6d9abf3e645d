// qvxnode's command line (tools/command_line.h).
#include "tools/command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// Turns argv into a command_line and ends with a usage error on the first thing it cannot read.
// parse_command_line walks the words once, left to right: the first plain word picks the command,
// and option words go through a lookup in this table to take_option, which records them. The order
// matters, since a short letter is looked up against the command found so far. Long options of
// another command pass the parse and are caught by refuse_foreign_options, which needs a command
// to be set. The number and operand checks at the end serve the commands themselves.
const option_spec option_specs[] = {
    {opt_node, "node", 'D', "DIR"},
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
    {opt_reverse, "reverse", 'r', nullptr},
    {opt_priority, "priority", 'p', "PRIORITY"},
    {opt_output, "output", 'o', "FORMAT"},
    {opt_utc, "utc", 0, nullptr},
    {opt_quiet, "quiet", 'q', nullptr},
    {opt_delay, "delay", 'd', "SECONDS"},
    {opt_iterations, "iterations", 'n', "N"},
    {opt_batch, "batch", 'b', nullptr},
    {opt_cpu, "cpu", 0, "CPU"},
    {opt_foreground, "foreground", 0, nullptr},
    {opt_log_max_bytes, "log-max-bytes", 0, "SIZE"},
    {opt_release_lock, "release-lock", 0, nullptr},
};
// spelled is indexed by option_id, whose values run from 0 without gaps. With one row per id, the
// table's length is one more than the highest id (29 rows, highest id 28), so this bound keeps
// take_option's write inside the array. A new option needs its enum value and its row together.
static_assert(std::size(option_specs) <= std::extent_v<decltype(command_line::spelled)>);
const size_t option_count = std::size(option_specs);

const char* option_long_name(option_id id) {
    for (const option_spec& s : option_specs) {
        if (s.id == id) {
            return s.long_name;
        }
    }
    return "";
}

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
        // The name may be followed by "=VALUE" and is not terminated at length, hence both
        // comparisons. Abbreviations do not match: "foll" differs from "follow" in length.
        if (std::strlen(s.long_name) == length && std::strncmp(s.long_name, name, length) == 0) {
            return &s;
        }
    }
    return nullptr;
}

// Where each option lands in a command_line: a flag, or the last value given.
struct flag_field {
    option_id id;
    bool command_line::*field;
};
constexpr flag_field flag_fields[] = {
    {opt_help, &command_line::help},   {opt_version, &command_line::version},
    {opt_json, &command_line::json},   {opt_follow, &command_line::follow},
    {opt_all, &command_line::all},     {opt_once, &command_line::once},
    {opt_force, &command_line::force}, {opt_reverse, &command_line::reverse},
    {opt_utc, &command_line::utc},     {opt_quiet, &command_line::quiet},
    {opt_batch, &command_line::batch}, {opt_foreground, &command_line::foreground},
};
struct value_field {
    option_id id;
    const char* command_line::*field;
};
// A repeated option overwrites its field, so the last value wins. opt_pid has no row because its
// values are collected in pids; opt_node has one and is collected in nodes as well.
constexpr value_field value_fields[] = {
    {opt_node, &command_line::node},
    {opt_name, &command_line::name},
    {opt_monitor, &command_line::monitor},
    {opt_lines, &command_line::lines},
    {opt_since, &command_line::since},
    {opt_until, &command_line::until},
    {opt_priority, &command_line::priority},
    {opt_output, &command_line::output},
    {opt_write, &command_line::write},
    {opt_restart, &command_line::restart},
    {opt_timeout, &command_line::timeout},
    {opt_delay, &command_line::delay},
    {opt_iterations, &command_line::iterations},
    {opt_cpu, &command_line::cpu},
    {opt_log_max_bytes, &command_line::log_max_bytes},
};

// value points into argv and is stored as a pointer, so argv must outlive the command_line; it is
// null for an option that takes none.
void take_option(command_line* line, const option_spec& s, std::string spelled, const char* value) {
    // refuse_foreign_options later reads this mask, and spelled gives it the form the user typed,
    // such as -f or --follow.
    line->given |= bit(s.id);
    line->spelled[s.id] = std::move(spelled);
    for (const flag_field& f : flag_fields) {
        if (f.id == s.id) {
            line->*f.field = true;
        }
    }
    for (const value_field& f : value_fields) {
        if (f.id == s.id) {
            line->*f.field = value;
        }
    }
    // What keeps every value given, and -o, which is --json or not.
    if (s.id == opt_node) {
        line->nodes.push_back(value);
    } else if (s.id == opt_pid) {
        line->pids.push_back(value);
    } else if (s.id == opt_output) {
        if (std::strcmp(value, "json") != 0 && std::strcmp(value, "short") != 0) {
            usage_error(command_name(*line), "-o takes short or json: %s", value);
        }
        // An assignment, so the later option decides: "--json -o short" ends with json false, "-o
        // short --json" with json true.
        line->json = std::strcmp(value, "json") == 0;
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
        // The next word is taken whatever it looks like: "--node --json" makes "--json" the
        // directory, and "--write -" passes "-". After '=' the value may be empty. Moving *i here
        // keeps the parser's loop from reading the value again as an operand.
        value = equals != nullptr ? equals + 1 : argv[++*i];
    }
    // Dashes and name without "=VALUE", so that an error about the option does not repeat its
    // value.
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
            // "-fn5" sets follow and then lines to "5"; "-n 5" takes the next word. No '=' is
            // stripped here: "-n=5" gives "=5".
            value = c[1] != '\0' ? c + 1 : argv[++*i];
        }
        take_option(line, *s, std::string{'-', *c}, value);
        // The value used up the rest of this word or the next one, so no letters are left to read.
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
        // A lone "-" and words such as "-5" are plain words, so "cmd 2 -1" gets -1 as an operand.
        // "--" does count as an option here and is picked out below.
        bool option = !options_end && word[0] == '-' && word[1] != '\0' &&
                      !std::isdigit(static_cast<unsigned char>(word[1]));
        if (!option) {
            if (line.command == nullptr) {
                line.command = find_command(word);
                if (line.command == nullptr) {
                    refuse_unknown_command(word);
                }
                continue;
            }
            line.operands.push_back(word);
            // Set after the first operand is stored: in "run ls -l" the "-l" becomes an operand,
            // and so would a later "--".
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

// The edit distance of a and b, a swap of two neighbours counting as one edit: "stauts" is one
// from "status".
size_t edit_distance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b; against an
    // empty prefix it is the other prefix's length.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        for (size_t j = 0; j <= b.size(); ++j) {
            if (i == 0 || j == 0) {
                d[i][j] = i + j;
                continue;
            }
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Without this step "stauts" would cost two substitutions; the swap of "ut" for "tu"
            // costs one on top of d[i - 2][j - 2].
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

void refuse_unknown_command(const char* word) {
    const char* nearest = nullptr;
    size_t best = 3; // two edits at most, and fewer than the word has letters
    for (const char* name : command_names()) {
        size_t distance = edit_distance(word, name);
        // Strict, so on a tie the earlier command in the table stays. The length test stops a
        // short word from matching by being replaced outright: "x" is two edits from "ps", but has
        // one letter.
        if (distance < best && distance < std::strlen(word)) {
            best = distance;
            nearest = name;
        }
    }
    if (nearest != nullptr) {
        usage_error(nullptr, "unknown command %s; did you mean %s?", word, nearest);
    }
    usage_error(nullptr, "unknown command %s", word);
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
    // The digit check is stricter than strtoll, which would also accept leading blanks, a '+' and
    // trailing text. On failure *out is left unchanged.
    const char* digits = text != nullptr && text[0] == '-' ? text + 1 : text;
    if (digits == nullptr || *digits == '\0') {
        return false;
    }
    for (const char* c = digits; *c != '\0'; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) {
            return false;
        }
    }
    // strtoll reports overflow through errno and does not clear it on success, so an old value
    // would otherwise reject a good number.
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    // With allow_unsigned, 4294967295 passes and is stored by its bit pattern as -1; without it
    // the top is 2147483647. The lower bound is -2147483648 in both cases.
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
