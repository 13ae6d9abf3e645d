// qvxnode cmd: one raw exchange on the monitor's command block, and the monitor's answer in
// words.
#include <cstdio>
#include <string>

#include "node/rc.h"
#include "node/client.h"
#include "node/listing.h"
#include "node/queue.h"
#include "tools/log_words.h"
#include "tools/qvxnode.h"

namespace {

// The monitor's answer to one raw exchange, in words: what it means, and whether the monitor
// refused or wrote an error-log entry for it (exit status 1).
struct cmd_answer {
    // Printed between quotes without escaping, so a key must hold no character that JSON escapes.
    // The keys are also listed in help_cmd as the values of "meaning".
    const char* key; // for --json
    std::string words;
    bool refused;
};

cmd_answer explain(int32_t code, int32_t argument, int32_t answer,
                   const node_exchange_outcome& outcome, const std::string& logged) {
    auto number = [](int32_t v) { return std::to_string(v); };
    // Captures by reference, so it may be used only while explain runs. It adds the entry's words
    // when the exchange logged one and returns the text as it is otherwise.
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
        // Reached only with a handle in answer. The unwatched cases count as not refused, so the
        // command still exits with exit_done.
        switch (outcome.unwatched) {
        case unwatched_table_full:
            return {"not-watched",
                    "registered, not watched: monitor handle " + number(answer) + " for pid " +
                        number(argument) + ", but the table is full (" + acb_table_words() + ")",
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
        // Tested before the log: -1 stands for "no handle", and giving it back is reported as
        // nothing done, not as a refusal.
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
    // The log entry decides here: with one the key is "refused" and the exit status a failure,
    // without one it is "unknown" and the exit status is exit_done.
    default:
        if (outcome.logged != 0) {
            return {"refused", with_log("not a command: the argument is left as it was"), true};
        }
        return {"unknown", "not a command the monitor knows; it wrote no error-log entry", false};
    }
}

} // namespace

// Checks the whole command line before it attaches, so a usage error sends nothing to the monitor.
// One exchange then fills answer and outcome, which explain turns into the words printed.
int cmd_cmd(const command_line& line) {
    const char* command = "cmd";
    expect_operands(line, 2);
    int32_t code = 0, argument = 0;
    if (!parse_int32(line.operands[0], &code, false)) {
        usage_error(command, "CODE is not a 32-bit number: %s", line.operands[0]);
    }
    // ARG may be given unsigned, CODE not: "cmd 2 4294967295" sends -1, the same as "cmd 2 -1".
    if (!parse_int32(line.operands[1], &argument, true)) {
        usage_error(command, "ARG is not a 32-bit number: %s", line.operands[1]);
    }
    if (code == qvx_command_shutdown && !line.force) {
        usage_error(command,
                    "command 3 shuts down all watching until the monitor stops: give --force to "
                    "send it");
    }
    attach_or_fail(command);
    // The command block has one argument word for both directions, so answer goes in holding the
    // argument and comes back holding the reply. argument keeps the value sent, which explain
    // needs for its messages.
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
        // Bounded by the count and by three, so a larger insert_count reads no further inserts.
        for (int i = 0; i < outcome.insert_count && i < 3; ++i) {
            entry.inserts.emplace_back(outcome.inserts[i]);
        }
    }
    std::string logged = outcome.logged != 0 ? log_words(entry) : "";
    cmd_answer a = explain(code, argument, answer, outcome, logged);
    if (line.json) {
        // words and logged go through json_string, which supplies their quotes; a missing entry is
        // the bare word null.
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
