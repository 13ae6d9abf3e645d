// qvxnode's help texts (tools/help_texts.h).
#include "tools/help_texts.h"

#include "middleware/qvxhlm01.h"

// The texts below say the monitor's table in words.
static_assert(acb_count == 32 && acb_processes == 63, "help_ps and help_top: 32 ACBs of 63");

// A raw literal, so its line breaks and columns are exactly what the user sees, and the text
// starts right after the opening parenthesis to avoid a blank first line. What it says of options
// mirrors the table and parser in command_line.cpp: the letter n shared by lines and iterations,
// -o json setting the same field as --json, and values after a space or '='. A changed option has
// to be changed here, in the table and in the command's own text below. "Anywhere on the line" has
// one limit, told in help_run: options after CMD belong to CMD.
const char tool_help[] = R"(Usage: qvxnode [OPTION...] COMMAND [ARGUMENT...]

The operator tool of a node: one directory with the node's shared segment, its error log and
its journal. The directory is --node DIR, else $QVX_NODE_DIR, else $XDG_RUNTIME_DIR/qvx-node,
else /tmp/qvx-node-UID. A directory that another user owns or may write is refused.

Commands:
  init [--name NAME] [--log-max-bytes SIZE]
                                    create the node
  start [--monitor PATH] [--restart POLICY] [--foreground] [--cpu CPU]
                                    start the monitor; prints its pid
  stop [--timeout SECONDS]          stop the monitor; prints its exit status
  status [-q] [-o json] [--utc]     the monitor and what it watches; exits 3 unless it serves
  ps [-a] [-o json] [--utc]         the process entries and their watch states
  top [-d SECONDS] [-n N] [-b] [--once] [--utc]
                                    a live view: ACBs, deaths and cleanups, rates
  metrics [--write FILE]            counters and gauges for Prometheus
  run [--name NAME] [--] CMD [ARG...]
                                    run CMD as a client of the node, watched by the monitor
  enlist PID [--name NAME] [--force]
                                    list a client process for adoption at the next start
  cmd CODE ARG [--force] [-o json]  one raw exchange on the command block
  journal [-f] [-n N] [-r] [--since TIME] [--until TIME] [--pid PID]... [-o json] [--utc]
                                    what the node did for the monitor
  log [-f] [-n N] [-r] [-p PRIORITY] [--since TIME] [--until TIME] [--pid PID]...
      [-o json] [--utc]             the monitor's error log, in words
  events [-f] [-n N] [-r] [-p PRIORITY] [--since TIME] [--until TIME] [--pid PID]...
      [-o json] [--utc]             the journal and the error log merged by time
  sdl [-o json] | sdl add NAME      the SDL entries; add one
  repair [--release-lock]            rebuild a damaged process list
  destroy                           remove the node (refused while a monitor runs)
  service install|remove            Windows: register the keeper as a service
  help [COMMAND]                    this text, or what COMMAND does and takes
  version                           the version of qvxnode

Options:
  -D, --node DIR                    the node directory (status takes several)
  -h, --help                        this text; after COMMAND, what COMMAND does and takes
      --version                     the version of qvxnode

A short option means one thing wherever a command takes it, as journalctl's and top's do: -n
is a count (journal's lines, top's frames), -f follow, -r reverse, -p priority, -o output
(short or json; --json is -o json), -q quiet, -a all, -d top's delay, -b top's batch mode.
Human listings show local time, and --utc UTC; JSON is UTC.

Options may stand anywhere on the line, before or after COMMAND; a value follows its option
as a word of its own (--node DIR, -D DIR) or after '=' (--node=DIR). "--" ends the options.
Numbers are decimal. Exit status: 0 done, 1 failure, 2 usage error; status: 3 when no monitor
serves and watches; run: 126 when CMD cannot be run, 127 when it is not found.
)";

// What journal, log and events say of TIME.
#define TIME_HELP                                                                                  \
    "\n\nTIME is ISO 8601 with a Z or an offset (2026-12-18T10:00:00Z,\n"                          \
    "2026-12-18T11:00+01:00), or without one in local time (2026-12-18 10:00,\n"                   \
    "2026-12-18; with --utc in UTC); a time of day alone is today's (17:30,\n"                     \
    "17:30:15); @SECONDS since 1970 (@1798911030); relative to now: 30s, 10min,\n"                 \
    "2h, 1d (each may end in \" ago\"); now, today, yesterday, tomorrow. --since\n"                \
    "after --until is an error.\n\n"                                                               \
    "Times are shown in local time with their offset; --utc shows UTC. With nothing\n"             \
    "to show, a listing on a terminal says \"-- No entries --\"."

// Made of adjacent ordinary literals, which the language joins with nothing between them. Only \n
// breaks a line of output, so the breaks in the source say nothing about the layout, and a piece
// that ends a word must carry its own space. The SIZE rules are the text's contract for
// --log-max-bytes; the parser passes the value on as a plain string without checking it. The tests
// rely on init exiting 0 for a new node in a directory that is not there yet.
const char help_init[] =
    "Usage: qvxnode init [--name NAME] [--log-max-bytes SIZE]\n\nCreates the node in its "
    "directory: the "
    "directory itself when it is "
    "missing (mode\n0700), the segment, the error log and the journal. A node that is there\n"
    "already is no failure: init says so and exits 0, so that a service can run it\n"
    "before every start. Refused in a directory that holds a file of a node's name\n"
    "that no node made.\n\n"
    "--log-max-bytes SIZE: the size past which the journal and the error log are\n"
    "rotated, a setting of the node that every process of it reads (digits, then\n"
    "K, M or G; at least 16K; default 16M, or $QVX_LOG_MAX_BYTES when it is set).\n"
    "A SIZE that is no size is a usage error; a node made already keeps its own.\n\n"
    "--name NAME: the node's name, the label node of its metrics (1 to 63\nletters, digits, "
    "'.', '_' and '-'); without it, the directory's name. A node made\nalready under "
    "another name is refused.\n";

// The restart figures belong together: 100 ms doubled five times is 3.2 s (100, 200, 400, 800,
// 1600, 3200), and the limit of 5 restarts within 30 s is what ends a quick series of failures.
// "Without its orderly stop" covers an end with status 0 as well: the Windows test ends a monitor
// with taskkill, which under Wine gives status 0, and expects on-failure to start another. Both
// Windows tests also rely on the keeper, one through the pid that start prints, the other through
// the service. POLICY and CPU reach the command as plain strings, so the words listed here are not
// checked by the parser.
const char help_start[] =
    "Usage: qvxnode start [--monitor PATH] [--restart POLICY] [--foreground] [--cpu CPU]\n\n"
    "Starts the monitor for this node in the background, puts the start message on\n"
    "its queue, waits for its acknowledgement and prints the pid of the monitor that\n"
    "serves. A keeper process stays with the monitor and records how it ended; its\n"
    "command line names the node (qvxnode :keeper DIR POLICY PATH). A monitor that\n"
    "serves already is no failure: start prints its pid and says so, and what\n"
    "differs from what was asked. POLICY is no (the default), on-failure or always.\n"
    "on-failure: the keeper starts a monitor that failed again: one that ended by a\n"
    "signal other than SIGTERM, SIGINT, SIGHUP and SIGPIPE, with a non-zero status,\n"
    "or without its orderly stop. always: every end that qvxnode stop did not ask\n"
    "for. The delay before a restart doubles from 100 ms to 3.2 s (journal:\n"
    "RESTART); after 5 restarts within 30 s the keeper starts none again and ends\n"
    "(journal: KEEPER end=restart-limit). It ends too when the node is gone.\n"
    "SIGTERM, SIGINT or SIGHUP to the keeper stops the monitor in order, and ends it\n"
    "by force after 10 s.\n\n"
    "--foreground: this process is the keeper and stays, for a service manager.\n"
    "Under systemd ($NOTIFY_SOCKET) it sends READY=1 once the monitor serves,\n"
    "STATUS= lines, STOPPING=1, and WATCHDOG=1 while the monitor answers on the\n"
    "command block (WatchdogSec=); systemd's Restart= restarts, so --restart is\n"
    "refused there. It exits 0 after a stop or an end in order, 1 after a failure.\n\n"
    "The monitor's output goes to monitor.out in the node directory (to the\n"
    "keeper's own output in the foreground). PATH defaults to the qvxhlm01 beside\n"
    "qvxnode (as they are installed; in a build tree, a link to the build's), else\n"
    "to qvxhlm01 on PATH. While another qvxnode start is starting a monitor, this\n"
    "one waits for it.\n\n"
    "--cpu CPU: the monitor runs on one CPU, with all its threads: CPU is its number,\n"
    "last (the default: the last CPU that qvxnode may run on) or off (wherever the\n"
    "system puts it). A death's hand-offs between the monitor's threads then find\n"
    "their CPU awake.\n";

// Two waits follow one another, each with its own floor. With --timeout 1 the acknowledgement is
// still waited for up to 5 s and the end up to 2 s after it; with the default of 10 both limits
// are 10 s; with 30 both are 30 s. A caller that sets a limit of its own around stop has to allow
// for the sum. Exit status 0 without a running monitor lets a script call stop without asking
// first.
const char help_stop[] =
    "Usage: qvxnode stop [--timeout SECONDS]\n\n"
    "Sends the monitor a stop request, waits for its acknowledgement and for the\n"
    "monitor's end, and prints its exit status. A monitor that has not ended within\n"
    "SECONDS (default 10; 1.5 and 5s are read too, and at least 2 s) of the\n"
    "acknowledgement is ended with SIGKILL, and stop says so; the acknowledgement\n"
    "itself is waited for at least 5 s (SECONDS when longer). Exits 0 when the\n"
    "monitor exited with status 0, and when no monitor runs (it says so). Its\n"
    "keeper starts no monitor again after a stop.\n";

// The exit status is the interface for scripts: 0 serves and watches, 3 does not, 1 cannot be
// read. With several nodes 1 outranks 3, so one unreadable node and one stopped one give 1. The
// parser supports this by collecting each --node in nodes, while node keeps the last. The JSON
// keys are an interface too: the Windows tests read monitor, pid, keeper, ended_pid and
// keeper_end, and compare with the words "serving" and "stopped". A key that is renamed has to
// change here, in the command and in those tests.
const char help_status[] = R"(Usage: qvxnode status [-q|--quiet] [-o|--output json] [--json] [--utc]

One screen of what matters: the monitor's state, pid, keeper and uptime, how
often a monitor started on this node and how the last one ended; whether its
watching was shut down by command 3; the ACBs in use, the processes watched
and the registrations that are not (table full, shut down), the entries
waiting for adoption and those of ended processes; registrations accepted and
refused, cleanups and failed cleanups so far; the sizes of the journal and the
error log, and any line that could not be written to them; damage found in the
segment (a process list that does not end, a count past its array), which
qvxnode repair mends. A monitor whose
process is stopped (state T: SIGSTOP, a debugger) is shown paused: it watches
nothing until it is continued.

Exits 0 when a monitor serves and watches, 3 when none does (no monitor, one
that is starting, stopping or paused, or one whose watching was shut down), 1
when the node cannot be read or is damaged. -q prints nothing: the exit status
alone.

With --node given more than once, each node's status in turn, a blank line
between them (with --json one object per line); exits 0 when every monitor
serves, 1 when a node could not be read, else 3.

--json: one object with the keys node, monitor (none, attached, serving,
stopping, paused), pid, keeper, ended_pid, ended (none, exit, signal),
ended_value, processes, sdl, queued, serving (true when the exit status is 0),
shut_down, shut_down_at (a time, or null), started_at (a time, or null),
uptime_s (-1 without a monitor), starts, damage (what is damaged, or null),
keeper_end (why the last keeper
ended: none, done, stopped, restart-limit, node-gone, cannot-run, lost), acbs,
watched, unwatched, waiting, ended_entries, registrations (accepted), refused, cleanups, failed_cleanups,
journal_bytes, log_bytes, write_failures, last_write_failure (a time, or
null), last_write_failure_file (journal, errorlog, or null), journal and log
(how writing each goes: ok, "write failed: REASON" or "not rotated: REASON",
with the lines lost), nib_holder (the process that holds the NIB segment's
semaphore while status could not take it, else 0; a thread id when only the
lock word names it) and nib_held_s (how long it has been held, when that is
past a few seconds, else -1).
)";

// The raw literal has the delimiter ~ because the text itself holds a parenthesis followed by a
// quote, in the quoted "(no entry: cmd 1)"; with the plain delimiter the string would end there
// and the rest would not compile. The figures of 32 ACBs and 63 processes, 2016 in all, are held
// to the monitor's constants by the assertion at the top. The state words for --json are shorter
// than those of the listing ("table-full" for "not watched: table full"), so the two lists have to
// be kept in step.
const char help_ps[] = R"~(Usage: qvxnode ps [-a|--all] [-o|--output json] [--json] [--utc]

The node's process entries: pid, the process's start time, its watch state,
the monitor handle where it means something, the resource name and the
process's command line. Watch states: watched; waiting for adoption (no
monitor serves, or it has not adopted yet); not watched: table full (all 32
ACBs of 63 processes were full); not watched: not opened (the monitor could
not open the process); not watched: no watcher; shut down (command 3 ended
all watching); monitor stopping; ended (the process has ended and its entry is
still listed). After the entries come the registrations that the monitor
holds for a pid with no entry (a raw qvxnode cmd 1), named "(no entry: cmd
1)": nothing cleans up after their ends. --all adds the last 64 entries that
a cleanup removed, as ended and cleaned, with the time of their cleanup.

--json: one object per line with the keys pid, name (null for a registration
with no entry), handle (the entry's monitor handle, -1: none), alive, state
(watched, waiting, table-full, not-opened, no-watcher, shut-down, stopping,
ended, cleaned, unknown), started (a time, with as many digits as the system
counts a start in, or null), command (or null), cleaned_at (a time, or null)
and rc (the cleanup's return code, or null); a registration with no entry
has the key entry, false.
)~";

// Two latencies with different starting points are explained here, and they must not be compared
// as if they were one: "seen to cleanup" starts when top notices the end, "cleanup" when the
// monitor begins its own work. -n means frames here although it means lines for journal;
// find_short picks the meaning by the command's options, so it has to follow the word top. The
// assertion at the top covers the 32 and 63 in this text as well.
const char help_top[] = R"(Usage: qvxnode top [-d|--delay SECONDS] [-n|--iterations N] [-b|--batch]
                   [--once] [--utc]

A live view of the node, refreshed every second until interrupted: the
monitor, the occupancy of its 32 ACBs (63 processes each; '.' never used),
registrations and cleanups per second, and the last deaths with their
latencies. top watches the watched processes itself (pidfd_open): for each
end it sees, "seen to cleanup" runs from the moment it saw that end to the
journal's CLEANUP line for the pid ("cleaned first" when the cleanup came
before top saw the end). For every cleanup the node measures "cleanup":
from the monitor's QVX_DELSDL for the ended process to the end of its
deregistration. Neither includes the time the kernel takes to tell a waiter
of an end.

-d: the seconds between frames (default 1; 0.5 takes half a second). -n N:
N frames, then top ends. -b: frames one after another, never clearing the
screen, as when the output is no terminal. --once: one frame, for scripts,
the same as -n 1; its rates are taken over the delay.
)";

// "--write -" works because the parser takes the word after --write as its value without looking
// at it, so the lone "-" is not read as an operand. The .prom ending and the rename matter to the
// reader of the file: the textfile collector reads files of that ending at moments of its own, and
// a rename within one directory shows it either the old file or the new one, not a half-written
// one. The p99 covers a window of 1024 cleanups, while counters run on.
const char help_metrics[] =
    "Usage: qvxnode metrics [--write FILE]\n\n"
    "The node's counters and gauges in the Prometheus text exposition format:\n"
    "registrations, refused and unwatched registrations, deregistrations, cleanups\n"
    "and failed cleanups, monitor starts, whether a monitor serves and watches,\n"
    "ACBs in use, watched and unwatched processes, entries waiting and of ended\n"
    "processes, failed record writes, and the cleanup latency (last, p99 over the\n"
    "last 1024 cleanups, and a histogram). Each metric's HELP line says what it\n"
    "counts. Every sample carries the node's name as the label node (init --name),\n"
    "so that the metrics of many nodes go through one textfile collector; with\n"
    "them come qvx_build_info (its label version) and the monitor's start time.\n\n"
    "--write FILE: writes them to FILE atomically (a file beside it, renamed over\n"
    "it), as node_exporter's textfile collector wants; FILE must end in .prom, the\n"
    "only files that collector reads. --write - is standard output. The package's\n"
    "qvxnode-metrics@NAME.timer keeps such a file current.\n";

// That CMD's options stay its own comes from operands_end_options: the first operand ends option
// parsing, so in "run --name A ls --help" the "--help" goes to ls. "--" is needed when CMD itself
// begins with a dash. The default suffix ".QVXNODE" takes 8 of the 16 characters a name may have,
// which leaves 8 for CMD's name. 126 and 127 are the shell's own statuses for these two cases, so
// a CMD that exits with one of them cannot be told apart by status alone.
const char help_run[] =
    "Usage: qvxnode run [--name NAME] [--] CMD [ARG...]\n\nCreates this process's entry with "
    "the resource name NAME (at most 16\ncharacters; default: CMD's name in capitals and "
    "\".QVXNODE\"), registers it\nwith the monitor, then runs CMD in the same process, so that "
    "the process the\nmonitor watches is CMD itself. With no monitor running, the entry "
    "waits\nfor adoption at the next start, and run says so on standard error; it says\n"
    "so too when the monitor hands out a handle but cannot watch the process (its\n"
    "table is full, or its watching is shut down). CMD is found as a shell finds\n"
    "it; exit status 127 when it is not found, 126 when it cannot be run (then\nnothing "
    "is registered). CMD and what follows it are CMD's own: no\noption "
    "of qvxnode is taken from them.\n";

// Unlike run, this leaves the process unregistered until a monitor starts, so with a monitor
// already serving the process is not watched yet. --force sets the same field as it does for cmd
// but means something else here: it waives the check that the process maps the node's segment, not
// a confirmation.
const char help_enlist[] = R"(Usage: qvxnode enlist PID [--name NAME] [--force]

Creates a process entry for the running process PID without registering it:
the monitor adopts it at its next start. NAME defaults to the process's
command name in capitals and ".QVXNODE". A process that does not map this
node's segment is no client of the node and is refused: the monitor would
watch it and clean up for it. --force enlists it all the same.
)";

// Kept in step with exchange_command.cpp: the meanings listed are the keys that explain returns,
// and the range of ARG is what parse_int32 accepts with allow_unsigned. An ARG of 4294967295 is
// sent as -1, and "argument" in the JSON shows -1. A negative ARG needs no "--" before it, since
// the parser takes a dash followed by a digit for a number. Code 3 without --force is a usage
// error, raised before the node is attached.
const char help_cmd[] = R"(Usage: qvxnode cmd CODE ARG [--force] [-o|--output json] [--json]

One raw exchange on the command block: writes CODE and ARG, posts the
request, waits until the monitor has served it and prints the argument
afterwards with what it means. 1 registers the pid ARG (the answer is its
monitor handle, or -1: refused), 2 deregisters the monitor handle ARG, 3 shuts
down all watching until the monitor stops and needs --force; the monitor
logs any other code as no command. An error-log entry that the monitor wrote
while it served the exchange is shown in words. CODE and ARG are decimal;
ARG may be 0 to 4294967295 or negative.

Exits 1 when the monitor refused: a registration answered with -1, a
deregistration of a handle it does not hold, a code it does not know.

--json: one object with the keys code, argument, answer (the argument
afterwards), meaning (registered, not-watched, refused, deregistered,
nothing, shut-down, unknown), text and logged (the error-log entry in
words, or null).
)";

// TIME_HELP is joined to the raw literal at compile time. It begins with its own blank line and
// ends without a newline, hence the "\n" after it. The space before the macro's name is needed:
// directly after the closing quote the name would be read as a literal suffix and not be expanded.
// The event and key names are what users filter on, and the Windows test counts lines by them (ACK
// with code 2, ENDED with status 0). Repeated --pid options add up, because the parser appends
// each to pids; of repeated --since options the last counts.
const char help_journal[] = R"(Usage: qvxnode journal [-f|--follow] [-n|--lines N] [-r|--reverse]
                       [--since TIME] [--until TIME] [--pid PID]...
                       [-o|--output json] [--json] [--utc]

What the node did for the monitor, one event a line: DELSDL (name),
CLEANUP (for, name, rc), RECOVER (sem, holder), EXCHANGE (requester, code,
completed), INIT (resource, rc), ACK (to, code, rc), STOP, PURGE (rc),
STARTED (monitor, keeper), ENDED (monitor, status or signal), LOST (monitor),
REJECT (call, why), CREATED (node), SWEEP (for, name, rc), RESTART (monitor,
attempt, delay_ms), SIGNAL (monitor, keeper, signal: the keeper's stop by
signal), KEEPER (keeper, end: why the keeper ended), DAMAGED (why), SHUTDOWN
(monitor, holder), HELD (sem, holder, owner, for_ms), RELEASED (sem, holder,
owner, for_ms). journal.1, the journal before its last rotation, is read first
when it is there.

-f: after the lines there are, new lines as they come, until interrupted,
across a rotation; when the node is removed (destroy), -f says so and waits
for a new one. -n N: only the last N lines (with -f: then the new ones). -r:
newest first. --since, --until: lines from, up to that time. --pid: lines
written by the process PID or naming it (for, to, requester, holder, monitor,
keeper), with the DELSDL that belongs to its CLEANUP or SWEEP; given more than
once, the lines of any of them. -o json: one object per line with the keys
time, pid (the caller), event and the event's own.)" TIME_HELP "\n";

// Priorities follow syslog, where a smaller number is more urgent, so -p is an upper bound on the
// number. Entries have just two severities, which leaves three results: "-p crit" (2) shows none,
// "-p err" to "-p notice" (3 to 5) show the E entries, and "-p info" or "-p debug" show both. The
// parser hands PRIORITY on as a string, so names and numbers are told apart by the command.
const char help_log[] = R"(Usage: qvxnode log [-f|--follow] [-n|--lines N] [-r|--reverse]
                   [-p|--priority PRIORITY] [--since TIME] [--until TIME]
                   [--pid PID]... [-o|--output json] [--json] [--utc]

The node's error log, one entry a line, in words: the time, the writer's pid,
the entry's names (the same name three times shown once), its severity (E or
I), its message number and a line of text for it, e.g. "603 an
operating-system call failed: OpenProcess, 87". errorlog.1, the log before its
last rotation, is read first when it is there.

-f, -n, -r, --since and --until as for journal; --pid: entries written by the
process PID (or any of several). -p: entries of that priority or a more
urgent one, by syslog's names or numbers (emerg 0, alert, crit, err 3,
warning, notice, info 6, debug 7): severity E is err, I info. -o json: one
object per line with the keys time, pid, first, msg, severity, reason, names,
inserts and text (the words).)" TIME_HELP "\n";

// The journal's lines have no severity of their own and count as info (6), so "-p err" leaves
// error-log entries alone in the merged listing, while "-p info" keeps both sources. The key
// source tells a reader of the JSON which of the two sets of keys the rest of the object has.
const char help_events[] = R"(Usage: qvxnode events [-f|--follow] [-n|--lines N] [-r|--reverse]
                      [-p|--priority PRIORITY] [--since TIME] [--until TIME]
                      [--pid PID]... [-o|--output json] [--json] [--utc]

One timeline: the journal and the error log merged by time, each line marked
journal or log. Options as for journal; -p as for log, the journal's lines
counting as info. -o json: the objects of journal and log --json, each with
the key source (journal or log) first.)" TIME_HELP "\n";

// "add" is an operand and not a command: the parser takes the first plain word, sdl, as the
// command and collects the rest. Adding a name twice exits 0, so a setup script may be run again
// without a check of its own. The limit of 16 characters is the same as for the names of run.
const char help_sdl[] = R"(Usage: qvxnode sdl [-o|--output json] [--json]
       qvxnode sdl add NAME

Lists the node's SDL entries (-o json: one object per line with the key
name), or adds one with the resource name NAME (at most 16 characters). A
name that is there already is not added again: sdl add says so and exits 0.
)";

// --release-lock has no value and no field in the parser's flag table; it shows in the mask given
// and in spelled. The text is strict about its use because the semaphore guards the list that
// repair rebuilds: a holder that is merely slow would go on changing the list at the same time.
// The wait of 5 s comes first, so a short hold by a running process needs no option.
const char help_repair[] =
    "Usage: qvxnode repair [--release-lock]\n\nRebuilds the node's process list from the valid "
    "entries of its pool, when\nstatus or ps say that it is damaged: each running process once, "
    "by pid and\nstart time; the entries of ended processes are cleaned up for (SWEEP), the "
    "rest\nfreed, each journalled as DROPPED, and the whole as REPAIR. The next monitor\nadopts "
    "the list. Takes the NIB segment's semaphore first, waiting 5 s; a hold\nthat lasts longer "
    "fails, naming its holder, unless --release-lock frees the\nsemaphore (journalled as "
    "RELEASED; Windows: end the holding process instead):\na holder that still runs then shares "
    "what the semaphore guards, so say so only\nfor a holder that never releases it.\n";

// The service's name comes from the directory's last component, so two nodes in directories of the
// same name would ask for the same service; the Windows test puts its process id into the
// directory's name for this reason. It also checks what is promised here: automatic start, three
// restart actions (the 1 s, 1 s and 5 s of the text) and a stop that the monitor acknowledges. The
// keeper runs without restarts of its own so that the service manager alone decides on them.
const char help_service[] =
    "Usage: qvxnode service install|remove\n\n"
    "Windows: registers the node's keeper with the service control manager as the\n"
    "service qvxnode@NAME (NAME: the node directory's last component), or removes\n"
    "that service (refused while it runs). The service starts automatically, runs\n"
    "the keeper in the foreground without restarts of its own (as start\n"
    "--foreground), and its recovery actions restart it after a failure: 1 s, 1 s,\n"
    "then 5 s, counted again after 30 s without one. Its stop (net stop\n"
    "qvxnode@NAME, sc stop) is the monitor's orderly stop. Prints the service's\n"
    "name. On Linux the package's systemd unit does this: systemctl enable --now\n"
    "qvxnode@NAME.\n";

// The directory goes under two conditions, that init made it and that it is empty after the node's
// own files are gone, so a directory made by hand or holding other files stays. A running monitor
// blocks the removal, but running clients do not: they lose their entries, and the warning is on
// standard error so that standard output stays usable in scripts.
const char help_destroy[] = R"(Usage: qvxnode destroy

Removes the node's own files (the segment, the error log, the journal and
monitor.out) and, when init made the directory and nothing else is left in
it, the directory. Refused while a monitor runs. The entries of clients that
still run go with the node, and destroy warns of them on standard error.
)";

// --help is in global_options, so refuse_foreign_options lets it pass for every command. After the
// first operand of run it belongs to CMD instead.
const char help_help[] =
    "Usage: qvxnode help [COMMAND]\n\nWhat qvxnode does and takes, or with COMMAND what that "
    "command does and\ntakes; the same as qvxnode --help and qvxnode COMMAND --help.\n";

// The option --version is global as well and has no short letter.
const char help_version[] =
    "Usage: qvxnode version\n\nPrints the version of qvxnode; the same as qvxnode "
    "--version.\n";
