// The soak's verdict: what the journal, the error log and `qvxnode ps` say happened, set
// against what the soak did to each client; the counts, and each broken promise by name.
//
// Pids are reused, so a CLEANUP for=PID is matched to a client by its pid and by the time
// window it lived in: among the clients that had the pid and had ended before the cleanup was
// journaled, the one that ended last and has not had its cleanup yet. A cleanup that no ended
// client was owed is one for a live process when a client with the pid was alive then, else a
// second cleanup or a stray one.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "node/node.h"
#include "tests/soak/soak.h"

client_class classify(const client_record& c) {
    if (c.begin_us == 0) {
        return class_none;
    }
    if (!c.attach_returned) {
        return class_uncertain;
    }
    if (c.attach_rc != 0) {
        return class_refused;
    }
    if (c.unwatched && c.detach_us == 0) {
        return class_unwatched;
    }
    if (c.detach_us == 0) {
        return class_registered;
    }
    if (!c.detach_returned || c.detach_rc != 0) {
        return class_uncertain;
    }
    return class_detached;
}

int64_t alive_until(const client_record& c) {
    if (c.exiting_us != 0) {
        return c.exiting_us; // it ended on its own; a later kill hit a process on its way out
    }
    if (c.kill_us != 0) {
        return c.kill_us;
    }
    return std::max(c.last_report_us, c.fork_us);
}

namespace {

// The client a CLEANUP or SWEEP record names, if it is a client of the soak with the record's
// pid; else -1.
int32_t own_client(const journal_digest* d, const json_object& o, pid_t pid) {
    int32_t own = client_of_name(json_text(o, "name"));
    if (own >= 0 && (static_cast<size_t>(own) >= d->clients->size() ||
                     (*d->clients)[static_cast<size_t>(own)].pid != pid)) {
        own = -1;
    }
    return own;
}

void keep_cleanup(journal_digest* d, pid_t pid, const cleanup_event& e) {
    ++d->cleanup_rc[e.rc];
    std::vector<cleanup_event>& kept = d->cleanups[pid];
    if (kept.size() < cleanups_kept) {
        kept.push_back(e);
    }
    ++d->cleanup_total[pid];
}

void digest_delsdl(journal_digest* d, const json_object& o, pid_t caller, int64_t time) {
    if (d->clients != nullptr) {
        int32_t client = client_of_name(json_text(o, "name"));
        if (client >= 0 && static_cast<size_t>(client) < d->clients->size()) {
            auto& pending = d->unpaired_sdl[caller];
            if (pending.size() >= 256) {
                pending.erase(pending.begin());
            }
            pending.push_back({client, time});
        }
    }
    std::vector<int64_t>& kept = d->sdl_deletions[json_text(o, "name")];
    if (kept.size() < cleanups_kept) {
        kept.push_back(time);
    }
}

// A cleanup whose holder died right after its record has a second one, of the same seq and
// pid, finished by the taker that recovered the semaphore: one cleanup.
bool recorded_twice(journal_digest* d, const json_object& o, const std::string& event) {
    if ((event == "CLEANUP" || event == "SWEEP") && json_number(o, "seq", -1) >= 0) {
        auto key = std::make_pair(json_number(o, "seq"), json_number(o, "for"));
        if (json_number(o, "finished", 0) == 1 && d->recorded_seqs.count(key) != 0) {
            ++d->finished_twice;
            return true;
        }
        d->recorded_seqs.insert(key);
    }
    return false;
}

void digest_cleanup(journal_digest* d, const json_object& o, pid_t caller, int64_t time) {
    auto pid = static_cast<pid_t>(json_number(o, "for"));
    auto rc = static_cast<int32_t>(json_number(o, "rc"));
    // The client the record names (the entry it cleaned up for), else the newest DELSDL of
    // this process that named a client with this pid.
    int32_t own = own_client(d, o, pid);
    int32_t named = -1;
    auto& pending = d->unpaired_sdl[caller];
    // A cleanup that succeeded in no entry's name was for a process that only a record of
    // the node's held (a registration without an entry): the DELSDL before it named the
    // entry that the monitor's look-up by pid found, another process's.
    bool no_entry = rc == 0 && json_text(o, "name").empty();
    for (size_t k = no_entry ? 0 : pending.size(); k-- > 0;) {
        int32_t client = pending[k].first;
        if ((own >= 0 && client == own) ||
            (own < 0 && (*d->clients)[static_cast<size_t>(client)].pid == pid)) {
            named = client;
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
            ++d->paired;
            break;
        }
    }
    keep_cleanup(d, pid, {time, rc, own >= 0 ? own : named});
}

// The node's own cleanup for a client that ended while no monitor watched it: it names the
// client itself, and deletes the SDL entries of that name.
void digest_sweep(journal_digest* d, const json_object& o, int64_t time) {
    auto pid = static_cast<pid_t>(json_number(o, "for"));
    auto rc = static_cast<int32_t>(json_number(o, "rc"));
    keep_cleanup(d, pid, {time, rc, own_client(d, o, pid)});
}

void digest_mentions(journal_digest* d, const json_object& o, const std::string& line,
                     int64_t time) {
    std::set<int64_t> named;
    for (const char* key : {"for", "holder", "requester", "to"}) {
        int64_t pid = json_number(o, key, 0);
        if (pid > 0 && named.insert(pid).second) {
            std::vector<mention>& kept = d->mentions[static_cast<pid_t>(pid)];
            if (kept.size() < mentions_kept) {
                kept.push_back({time, line});
            }
        }
    }
}

} // namespace

void digest_journal_line(journal_digest* d, const std::string& line) {
    ++d->lines;
    json_object o;
    if (!parse_json_line(line, &o)) {
        ++d->unparsed;
        return;
    }
    std::string event = json_text(o, "event");
    ++d->events[event];
    int64_t time = iso_time_us(json_text(o, "time"));
    auto caller = static_cast<pid_t>(json_number(o, "pid"));
    if (event == "DELSDL") {
        digest_delsdl(d, o, caller, time);
    }
    if (recorded_twice(d, o, event)) {
        return;
    }
    if (event == "CLEANUP") {
        digest_cleanup(d, o, caller, time);
    }
    if (event == "SWEEP" && d->clients != nullptr && json_number(o, "for", 0) > 0) {
        digest_sweep(d, o, time);
    }
    if (event == "ADOPTED") {
        std::vector<int64_t>& kept = d->adopted[static_cast<pid_t>(json_number(o, "for"))];
        if (kept.size() < cleanups_kept) {
            kept.push_back(time);
        }
    }
    if (event == "RECOVER" && json_text(o, "sem") == "NIB") {
        std::vector<std::pair<int64_t, pid_t>>& kept =
            d->nib_recoveries[static_cast<pid_t>(json_number(o, "holder"))];
        if (kept.size() < cleanups_kept) {
            kept.push_back({time, caller});
        }
    }
    if (event == "INIT" && json_number(o, "rc") == 0) {
        d->init_at.emplace(caller, time);
    }
    if (event == "ACK") {
        d->first_ack_at.emplace(caller, time);
    }
    digest_mentions(d, o, line, time);
}

void digest_log_line(journal_digest* d, const std::string& line) {
    ++d->log_lines;
    json_object o;
    if (!parse_json_line(line, &o)) {
        return;
    }
    auto it = o.find("inserts");
    if (it == o.end()) {
        return;
    }
    int64_t time = iso_time_us(json_text(o, "time"));
    if (d->log_texts.size() < 1000000) {
        std::string text;
        for (const std::string& insert : it->second.items) {
            text += (text.empty() ? "" : " ") + insert;
        }
        d->log_texts.push_back({time, text});
    }
    std::set<pid_t> named;
    for (const std::string& insert : it->second.items) {
        char* end = nullptr;
        long pid = std::strtol(insert.c_str(), &end, 10);
        if (!insert.empty() && *end == '\0' && pid > 0 && pid < 0x400000 &&
            named.insert(static_cast<pid_t>(pid)).second) {
            std::vector<mention>& kept = d->log_mentions[static_cast<pid_t>(pid)];
            if (kept.size() < mentions_kept) {
                kept.push_back({time, line.size() > 400 ? line.substr(0, 400) + "..." : line});
            }
        }
    }
}

namespace {

const char* class_name(client_class k) {
    switch (k) {
    case class_none:
        return "never registered";
    case class_registered:
        return "registered";
    case class_uncertain:
        return "ended inside a (de)registration";
    case class_refused:
        return "refused";
    case class_detached:
        return "deregistered";
    case class_unwatched:
        return "registered, not watched";
    case class_count:
        break;
    }
    return "?";
}

// Whether the process of the pid that ran at `from` (a client or a monitor of the soak) ended
// before `to`.
bool ended_between(const soak_result& r, const std::map<pid_t, std::vector<size_t>>& by_pid,
                   pid_t pid, int64_t from, int64_t to) {
    auto clients = by_pid.find(pid);
    if (clients != by_pid.end()) {
        for (size_t i : clients->second) {
            const client_record& c = r.clients[i];
            if (c.fork_us <= from && c.reaped && alive_until(c) >= from && alive_until(c) <= to) {
                return true;
            }
        }
    }
    for (const monitor_record& m : r.monitors) {
        if (m.pid == pid && m.down_us != 0 && m.down_us >= from && m.down_us <= to) {
            return true;
        }
    }
    return false;
}

bool owed(client_class k) {
    return k == class_registered || k == class_uncertain;
}

// A cleanup for the client is no stray one: it was owed one, or the node's sweep may clean up
// for it (registered, not watched), at most once.
bool may_clean(client_class k) {
    return owed(k) || k == class_unwatched;
}

// One broken promise: its name, what it promises, and a line for each client it broke for.
struct promise {
    promise(const char* n, const char* t) : name(n), text(t) {}
    const char* name;
    const char* text;
    int64_t broken = 0;
    std::vector<std::string> details;

    void fail(const std::string& detail) {
        ++broken;
        details.push_back(detail);
    }
};

std::string rc_text(int32_t rc) {
    return std::to_string(rc) + " (" + node_rc_text(rc) + ")";
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Which monitor served at a moment: one served, one was adopting, or none ran.
enum served_state { served_yes, served_adopting, served_none };

served_state served_at(const std::vector<monitor_record>& monitors, int64_t when,
                       std::string* text) {
    for (size_t i = 0; i < monitors.size(); ++i) {
        const monitor_record& m = monitors[i];
        std::string pid = std::to_string(m.pid);
        if (when >= m.attached_us && when < m.up_us) {
            *text = "while monitor " + pid + " was adopting (attached " +
                    clock_text(m.attached_us) + ", serving from " + clock_text(m.up_us) + ")";
            return served_adopting;
        }
        if (when >= m.up_us && (m.down_us == 0 || when < m.down_us)) {
            *text = "while monitor " + pid + " served";
            return served_yes;
        }
        bool before_next = i + 1 >= monitors.size() || when < monitors[i + 1].attached_us;
        if (m.down_us != 0 && when >= m.down_us && before_next) {
            *text = "while no monitor ran (monitor " + pid + " ended at " + clock_text(m.down_us) +
                    (i + 1 < monitors.size()
                         ? ", monitor " + std::to_string(monitors[i + 1].pid) + " attached at " +
                               clock_text(monitors[i + 1].attached_us)
                         : std::string(", none after it")) +
                    ")";
            return served_none;
        }
    }
    *text = "before the first monitor";
    return served_none;
}

std::string monitor_at(const std::vector<monitor_record>& monitors, int64_t when) {
    std::string text;
    served_at(monitors, when, &text);
    return text;
}

std::string story(const client_record& c, const std::vector<monitor_record>& monitors) {
    std::string s = "pid " + std::to_string(c.pid) + " (client " + client_name(c.index) + ", " +
                    plan_name(c.plan.kind) + (c.forced_pid ? ", forced pid" : "") + ", " +
                    class_name(classify(c));
    if (c.attach_returned && c.attach_rc == 0) {
        s += " at " + clock_text(c.attached_us) + " handle " +
             (c.handle == 0xFFFFFFFFu ? std::string("none (waits for adoption)") : hex(c.handle));
    }
    if (c.attach_returned && c.attach_rc != 0) {
        s += " at " + clock_text(c.attached_us);
    }
    if (c.detach_returned) {
        s += ", deregistered at " + clock_text(c.last_report_us) + " rc " + rc_text(c.detach_rc);
    }
    if (c.reaped) {
        s +=
            ", ended at " + clock_text(alive_until(c)) + " " + monitor_at(monitors, alive_until(c));
    } else {
        s += ", still running";
    }
    return s + ")";
}

// What the journal and the error log say about pid between from and until (the time window
// of one process with it), and whether DELSDL named the client's name.
std::string journal_says(const journal_digest& d, pid_t pid, int64_t from, int64_t until,
                         const std::string& name = "") {
    std::string s;
    int shown = 0;
    for (const auto* source : {&d.mentions, &d.log_mentions}) {
        auto it = source->find(pid);
        if (it == source->end()) {
            continue;
        }
        for (const mention& m : it->second) {
            if (m.time_us >= from && m.time_us < until && shown++ < 8) {
                s += std::string("\n      ") +
                     (source == &d.mentions ? "journal: " : "error log: ") + m.line;
            }
        }
    }
    if (shown == 0) {
        s += "\n      journal: nothing names pid " + std::to_string(pid) +
             " from its start to the next process with its pid";
    } else if (shown > 8) {
        s += "\n      ... " + std::to_string(shown - 8) + " more records name it";
    }
    if (!name.empty()) {
        auto it = d.sdl_deletions.find(name);
        std::string times;
        for (int64_t t : it != d.sdl_deletions.end() ? it->second : std::vector<int64_t>{}) {
            times += " " + clock_text(t);
        }
        s += "\n      DELSDL name=" + name + (times.empty() ? ": never" : ":" + times);
    }
    return s;
}

void print_count(const char* what, int64_t n, const std::string& more = "") {
    std::printf("  %-44s %8lld%s%s\n", what, static_cast<long long>(n), more.empty() ? "" : "  ",
                more.c_str());
}

} // namespace

// The soak's promises, in the order the verdict prints them: the size of the table is the
// number of promises.
struct promise_table {
    promise accepted{"registration-accepted", "every registration is accepted"};
    promise deregistered{"deregistration-accepted", "every deregistration is accepted"};
    promise one{"one-cleanup", "every registered client that ended has exactly one cleanup"};
    promise alive{"not-while-alive", "no process is cleaned up while it lives"};
    promise stray{"no-stray-cleanup", "no cleanup for a process that was not registered"};
    promise recovered{"semaphore-recovered",
                      "a client killed holding the NIB semaphore has it recovered"};
    promise left{"no-entry-left", "no process entry is left at the end"};
    promise fds{"fd-floor", "the monitor's open descriptors are back to their floor (no "
                            "process handle; the ACBs in use keep their events)"};
    promise idle{"idle-cpu", "an idle monitor uses 0 ticks of CPU over 5 s"};
    promise stop{"stop-status", "the stop gives exit status 0"};
    promise restart{"restarts", "the monitor is killed and started again as planned"};
    promise hang{"no-hang", "every qvxnode run ends within its bound"};
    promise read{"readable", "the journal and the process list can be read back"};

    std::vector<promise*> rows() {
        return {&accepted, &deregistered, &one,  &alive,   &stray, &recovered, &left,
                &fds,      &idle,         &stop, &restart, &hang,  &read};
    }
};

// The promises on the state the soak ends in, each judged on its own.
void check_entries_left(const soak_result& r, promise_table& p) {
    // Entries left, with the client each belonged to (its name tells its number).
    std::map<std::string, size_t> by_name;
    for (size_t i = 0; i < r.clients.size(); ++i) {
        by_name[client_name(r.clients[i].index)] = i;
    }
    if (!r.entries_read) {
        p.read.fail("qvxnode ps: " + r.entries_failure);
    }
    for (const entry_left& e : r.entries) {
        auto it = by_name.find(e.name);
        std::string whose = it != by_name.end() ? story(r.clients[it->second], r.monitors)
                                                : "no client of the soak had this name";
        p.left.fail("pid " + std::to_string(e.pid) + " name " + e.name + " handle " +
                    std::to_string(e.handle) + (e.alive ? " alive" : " not alive") + ": " + whose);
    }
}

void check_journal_read(const soak_result& r, promise_table& p) {
    if (!r.journal_read) {
        p.read.fail("qvxnode journal: " + r.journal_failure);
    }
}

void check_fd_floor(const soak_result& r, promise_table& p) {
    if (r.fd_floor < 0 || r.fd_end < 0) {
        p.fds.fail("could not count the monitor's descriptors (floor " +
                   std::to_string(r.fd_floor) + ", end " + std::to_string(r.fd_end) + ")");
    } else if (r.fd_end_pidfds != 0 || r.fd_end_acb_kept < 0 || r.fd_end_acb_kept > 2 * 32 + 1 ||
               r.fd_end - r.fd_end_acb_kept != r.fd_floor) {
        p.fds.fail(std::to_string(r.fd_end) + " open at the end (" + r.fd_end_kinds + "), " +
                   std::to_string(r.fd_floor) + " before the first client (" + r.fd_floor_kinds +
                   ")");
    }
}

void check_idle_cpu(const soak_result& r, promise_table& p) {
    if (!r.cpu_measured) {
        p.idle.fail("the monitor's CPU time could not be read");
    } else if (r.idle_ticks != 0) {
        p.idle.fail(std::to_string(r.idle_ticks) + " ticks over " + std::to_string(r.idle_seconds) +
                    " s with no client");
    }
}

void check_stop_status(const soak_result& r, promise_table& p) {
    if (!r.stopped || r.stop_status != 0) {
        p.stop.fail("qvxnode stop exited " + std::to_string(r.stop_status) + ": " + r.stop_output);
    }
}

void check_restarts_and_hangs(const soak_result& r, promise_table& p) {
    for (const std::string& f : r.restart_failures) {
        p.restart.fail(f);
    }
    for (const std::string& h : r.hangs) {
        p.hang.fail(h);
    }
}

using end_check = void (*)(const soak_result&, promise_table&);
const end_check end_checks[] = {check_entries_left, check_journal_read, check_fd_floor,
                                check_idle_cpu,     check_stop_status,  check_restarts_and_hangs};

// Prints each promise, held or broken with its details (at most limit of them); returns how
// many broke.
int print_promises(promise_table& p, int limit) {
    std::printf("\n== promises\n");
    int broken = 0;
    std::vector<promise*> rows = p.rows();
    for (promise* row : rows) {
        if (row->broken == 0) {
            std::printf("held    %-24s %s\n", row->name, row->text);
            continue;
        }
        ++broken;
        std::printf("BROKEN  %-24s %s: %lld time%s\n", row->name, row->text,
                    static_cast<long long>(row->broken), row->broken == 1 ? "" : "s");
        int shown = 0;
        for (const std::string& d : row->details) {
            if (shown++ == limit) {
                std::printf("    ... and %lld more\n", static_cast<long long>(row->broken - limit));
                break;
            }
            std::printf("    %s: %s\n", row->name, d.c_str());
        }
    }
    std::printf("\n%d of %zu promises broken\n", broken, rows.size());
    return broken;
}

namespace {

// The monitors' times as the journal has them: attached at INIT, serving from the
// acknowledgement of the start message.
soak_result with_journal_times(const soak_result& given) {
    soak_result r = given;
    for (monitor_record& m : r.monitors) {
        auto init = r.journal.init_at.find(m.pid);
        auto ack = r.journal.first_ack_at.find(m.pid);
        if (init != r.journal.init_at.end()) {
            m.attached_us = init->second;
        }
        if (ack != r.journal.first_ack_at.end()) {
            m.up_us = ack->second;
        }
    }
    return r;
}

// What matching the journal's cleanups to the clients found, per client (by its index).
struct cleanup_match {
    // Clients by pid, in the order they were forked.
    std::map<pid_t, std::vector<size_t>> by_pid;
    // Each client's time window ends at the fork of the next client with its pid.
    std::vector<int64_t> window_end;
    std::vector<int64_t> matched;
    std::vector<int32_t> matched_rc;
    std::vector<int64_t> matched_time;
    // The later process with the pid that the monitor watched under the client's entry.
    std::vector<size_t> watched_instead;
    int64_t cleanups_of_clients = 0;
    int64_t adopted_cleanups = 0;

    // A failed cleanup (the node knew no ended process of the pid: a second position of the
    // pid in the monitor's table) cleans up nothing: it counts only for a client with no other,
    // and one that succeeded takes its place.
    void count(size_t i, const cleanup_event& e) {
        if (matched[i] != 0 && (e.rc != 0 || matched_rc[i] != 0)) {
            if (e.rc == 0) {
                matched_rc[i] = 0;
                matched_time[i] = e.time_us;
            }
            return;
        }
        if (++matched[i] == 1) {
            matched_rc[i] = e.rc;
            matched_time[i] = e.time_us;
            ++cleanups_of_clients;
        }
    }
};

cleanup_match index_clients(const soak_result& r) {
    cleanup_match m;
    size_t n = r.clients.size();
    for (size_t i = 0; i < n; ++i) {
        m.by_pid[r.clients[i].pid].push_back(i);
    }
    m.window_end.assign(n, INT64_MAX);
    for (const auto& [pid, list] : m.by_pid) {
        for (size_t k = 0; k + 1 < list.size(); ++k) {
            m.window_end[list[k]] = r.clients[list[k + 1]].fork_us;
        }
    }
    m.matched.assign(n, 0);
    m.matched_rc.assign(n, 0);
    m.matched_time.assign(n, 0);
    m.watched_instead.assign(n, SIZE_MAX);
    return m;
}

// What the journal says of client i in its time window.
std::string says(const soak_result& r, const cleanup_match& m, size_t i) {
    const client_record& c = r.clients[i];
    return journal_says(r.journal, c.pid, c.fork_us, m.window_end[i],
                        owed(classify(c)) ? client_name(c.index) : std::string());
}

std::string cleanup_text(pid_t pid, const cleanup_event& e) {
    return "CLEANUP for=" + std::to_string(pid) + " rc=" + std::to_string(e.rc) + " at " +
           clock_text(e.time_us);
}

// A later process with the pid, not registered itself, that ended (watched) a moment before
// the cleanup in client i's name: the monitor watched it under this client's old entry. Only a
// monitor that attached after this client ended can have adopted its entry with another
// process behind the pid.
void note_watched_instead(const soak_result& r, cleanup_match& m, pid_t pid, size_t i,
                          const cleanup_event& e) {
    const client_record& c = r.clients[i];
    for (const monitor_record& mon : r.monitors) {
        if (mon.attached_us <= alive_until(c) || mon.attached_us >= e.time_us) {
            continue;
        }
        for (size_t j : m.by_pid[pid]) {
            const client_record& o = r.clients[j];
            if (j != i && o.fork_us >= alive_until(c) && o.fork_us < mon.up_us &&
                !owed(classify(o)) && o.reaped && alive_until(o) >= mon.attached_us &&
                alive_until(o) <= e.time_us && e.time_us - alive_until(o) < 2000000) {
                m.watched_instead[i] = j;
            }
        }
    }
}

// First the cleanups whose DELSDL named the client: their identity is certain.
void match_named_cleanups(const soak_result& r, cleanup_match& m, promise_table& p) {
    for (const auto& [pid, events] : r.journal.cleanups) {
        for (const cleanup_event& e : events) {
            if (e.client < 0) {
                continue;
            }
            auto i = static_cast<size_t>(e.client);
            const client_record& c = r.clients[i];
            std::string record = cleanup_text(pid, e) + " in the name of " + client_name(c.index);
            if (!c.reaped || e.time_us < alive_until(c)) {
                p.alive.fail(record + " while " + story(c, r.monitors) + " was alive" +
                             says(r, m, i));
            } else if (!may_clean(classify(c))) {
                p.stray.fail(record + ": " + story(c, r.monitors));
            } else {
                m.count(i, e);
                note_watched_instead(r, m, pid, i, e);
            }
        }
    }
}

// The pid's clients as one cleanup in no client's name sees them: the owed one that ended last
// and has no cleanup yet, one alive then, the last that ended with a cleanup already, and the
// last that had started.
struct candidates {
    size_t best = SIZE_MAX;
    size_t live = SIZE_MAX;
    size_t last_matched = SIZE_MAX;
    size_t last_before = SIZE_MAX;
};

candidates candidates_for(const soak_result& r, const cleanup_match& m,
                          const std::vector<size_t>& clients, const cleanup_event& e) {
    candidates k;
    for (size_t i : clients) {
        const client_record& c = r.clients[i];
        if (c.fork_us > e.time_us) {
            continue;
        }
        k.last_before = i;
        bool ended = c.reaped && alive_until(c) <= e.time_us;
        if (!ended) {
            k.live = i;
            continue;
        }
        if (!may_clean(classify(c))) {
            continue;
        }
        if (m.matched[i] == 0) {
            if (k.best == SIZE_MAX || alive_until(c) >= alive_until(r.clients[k.best])) {
                k.best = i;
            }
        } else {
            k.last_matched = i;
        }
    }
    return k;
}

// The ADOPTED records of each pid not yet taken by a cleanup.
struct adoptions_left {
    std::map<pid_t, std::vector<int64_t>> times;
    std::map<pid_t, bool> seen;
};

// The end of a process that an adoption's handle watched in place of an ended entry's
// (ADOPTED before this record): its cleanup, in no client's name, takes one ADOPTED record.
bool take_adoption(const soak_result& r, adoptions_left& left, pid_t pid, const cleanup_event& e) {
    auto adoption = r.journal.adopted.find(pid);
    if (adoption == r.journal.adopted.end()) {
        return false;
    }
    std::vector<int64_t>& times = left.times[pid];
    if (times.empty() && !left.seen[pid]) {
        times = adoption->second;
        left.seen[pid] = true;
    }
    auto it = std::find_if(times.begin(), times.end(), [&](int64_t t) { return t < e.time_us; });
    if (it == times.end()) {
        return false;
    }
    times.erase(it);
    return true;
}

// One cleanup in no client's name, by the pid and the time windows.
void match_unnamed_cleanup(const soak_result& r, cleanup_match& m, promise_table& p,
                           adoptions_left& left, pid_t pid, const cleanup_event& e) {
    std::string record = cleanup_text(pid, e);
    auto clients = m.by_pid.find(pid);
    if (clients == m.by_pid.end()) {
        p.stray.fail(record + ": no client of the soak had pid " + std::to_string(pid));
        return;
    }
    candidates k = candidates_for(r, m, clients->second, e);
    if (k.best == SIZE_MAX && take_adoption(r, left, pid, e)) {
        ++m.adopted_cleanups;
    } else if (k.best != SIZE_MAX) {
        m.count(k.best, e);
    } else if (k.live != SIZE_MAX) {
        p.alive.fail(record + " while " + story(r.clients[k.live], r.monitors) + " was alive" +
                     says(r, m, k.live));
    } else if (k.last_matched != SIZE_MAX) {
        m.count(k.last_matched, e);
    } else {
        std::string whose = k.last_before != SIZE_MAX ? story(r.clients[k.last_before], r.monitors)
                                                      : "no client with the pid had started yet";
        p.stray.fail(record + " for " + whose);
    }
}

// Matches each CLEANUP to the client it was for, and judges those no client was owed.
cleanup_match match_cleanups(const soak_result& r, promise_table& p) {
    cleanup_match m = index_clients(r);
    match_named_cleanups(r, m, p);
    adoptions_left left;
    for (const auto& [pid, events] : r.journal.cleanups) {
        for (const cleanup_event& e : events) {
            if (e.client < 0) {
                match_unnamed_cleanup(r, m, p, left, pid, e);
            }
        }
    }
    return m;
}

// What the clients were owed and what they got, counted.
struct client_counts {
    int64_t by_class[class_count] = {};
    int64_t by_plan[6] = {};
    int64_t unwatched_swept = 0;
    int64_t ended = 0, running = 0, forced = 0, died_unserved = 0, with_one = 0, holders = 0;
    int64_t attach_ok = 0, registered_ended = 0, died_unserved_cleaned = 0;
    int64_t missing_by_state[3] = {};
    int64_t wrong_process = 0, duplicated = 0;
    std::map<int32_t, int64_t> refusals;
    int64_t reused_pids = 0;
    int64_t refused_stale = 0, refused_pending = 0, refused_other = 0, refused_full = 0;
};

// A registration refused with node_rc_refused: what the monitor logged in the second before.
std::string refused_by_monitor(const soak_result& r, const client_record& c, client_counts& n) {
    const auto& texts = r.journal.log_texts;
    auto at = std::lower_bound(texts.begin(), texts.end(),
                               std::pair<int64_t, std::string>(c.attached_us, ""));
    for (auto k = at; k != texts.begin() && (k - 1)->first >= c.attached_us - 1000000;) {
        --k;
        if (k->second.find("too many ACBs") != std::string::npos) {
            ++n.refused_full;
            return "; the monitor's table was full (error log at " + clock_text(k->first) + ": " +
                   k->second + ")";
        }
    }
    ++n.refused_other;
    return "";
}

// A refused registration: the client before it with the pid, whose entry may be the one
// that was in the way, and whether its cleanup was still to come.
std::string earlier_owner(const soak_result& r, cleanup_match& m, size_t i, client_counts& n) {
    const client_record& c = r.clients[i];
    if (c.attach_rc == node_rc_refused) {
        return refused_by_monitor(r, c, n);
    }
    const std::vector<size_t>& same = m.by_pid[c.pid];
    auto at = std::find(same.begin(), same.end(), i);
    if (at == same.begin() || c.attach_rc != node_rc_exists) {
        ++n.refused_other;
        return at == same.begin() ? "; no earlier client had the pid" : "";
    }
    size_t before = *(at - 1);
    const client_record& b = r.clients[before];
    std::string ignored;
    bool unserved = served_at(r.monitors, alive_until(b), &ignored) != served_yes;
    bool later = m.matched[before] == 0 || m.matched_time[before] > c.attached_us;
    if (later && unserved) {
        ++n.refused_stale;
    } else if (later) {
        ++n.refused_pending;
    } else {
        ++n.refused_other;
    }
    return "; the pid's previous client was " + story(b, r.monitors) + ", " +
           (m.matched[before] == 0 ? std::string("never cleaned up")
                                   : "cleaned up at " + clock_text(m.matched_time[before]));
}

// How often each monitor found its table full while it adopted.
std::map<pid_t, int64_t> full_at_adoption(const soak_result& r) {
    std::map<pid_t, int64_t> full_counts;
    for (const monitor_record& m : r.monitors) {
        int64_t n = 0;
        for (const auto& [time, text] : r.journal.log_texts) {
            bool full = text.find("too many ACBs") != std::string::npos;
            n += full && time >= m.attached_us && time <= m.up_us + 1000000 ? 1 : 0;
        }
        full_counts[m.pid] = n;
    }
    return full_counts;
}

// The matching's findings that the client judges need, taken once.
struct client_view {
    const soak_result& r;
    cleanup_match& m;
    promise_table& p;
    client_counts& n;
    std::map<pid_t, int64_t> full;
};

// Client i's registration and deregistration, judged and counted.
void judge_registration(client_view& v, size_t i) {
    const client_record& c = v.r.clients[i];
    client_class k = classify(c);
    if (k == class_refused) {
        ++v.n.refusals[c.attach_rc];
        v.p.accepted.fail(story(c, v.r.monitors) + ": client_attach returned " +
                          rc_text(c.attach_rc) + earlier_owner(v.r, v.m, i, v.n) +
                          says(v.r, v.m, i));
    }
    if (c.detach_returned && c.detach_rc != 0) {
        v.p.deregistered.fail(story(c, v.r.monitors) + ": client_detach returned " +
                              rc_text(c.detach_rc));
    }
}

// Why an ended registered client may have had no cleanup: it was alive when a monitor adopted
// and found its table full.
std::string missing_note(const client_view& v, const client_record& c) {
    std::string note;
    for (const monitor_record& m : v.r.monitors) {
        int64_t full = v.full.at(m.pid);
        if (c.fork_us < m.attached_us && alive_until(c) > m.up_us && full > 0) {
            note = "; it was alive when monitor " + std::to_string(m.pid) +
                   " adopted, which logged \"too many ACBs\" " + std::to_string(full) +
                   " times then";
        }
    }
    return note;
}

// An ended registered client: exactly one cleanup, with rc 0, for this very process.
void judge_registered_cleanup(client_view& v, size_t i, served_state served) {
    const client_record& c = v.r.clients[i];
    std::string s = story(c, v.r.monitors);
    const cleanup_match& m = v.m;
    ++v.n.registered_ended;
    if (m.matched[i] == 0) {
        ++v.n.missing_by_state[served];
        v.p.one.fail("missing: " + s + ": no CLEANUP for=" + std::to_string(c.pid) +
                     " after it ended" + missing_note(v, c) + says(v.r, m, i));
    } else if (m.matched[i] > 1) {
        ++v.n.duplicated;
        v.p.one.fail("duplicate: " + s + ": " + std::to_string(m.matched[i]) + " cleanups" +
                     says(v.r, m, i));
    } else if (m.watched_instead[i] != SIZE_MAX) {
        ++v.n.wrong_process;
        const client_record& o = v.r.clients[m.watched_instead[i]];
        v.p.one.fail(
            "wrong process: " + s + ": cleaned up in its name at " + clock_text(m.matched_time[i]) +
            " only when a later process with its pid, " + story(o, v.r.monitors) +
            ", ended: the monitor watched that one under this client's entry" + says(v.r, m, i));
    } else if (m.matched_rc[i] != 0) {
        v.p.one.fail("failed: " + s + ": CLEANUP at " + clock_text(m.matched_time[i]) +
                     " returned " + rc_text(m.matched_rc[i]));
    } else {
        ++v.n.with_one;
    }
}

// The RECOVER records naming a client killed holding the NIB semaphore, counting as one those
// of takers that died in the middle of their recovery.
int recoveries_of(const soak_result& r, const cleanup_match& m, size_t i) {
    const client_record& c = r.clients[i];
    // Its RECOVER comes when the next taker finds the semaphore's holder dead, which may be
    // after the next client with the pid has started. That one can leave a RECOVER of the pid
    // only after its own end, so the window runs to there.
    int64_t until = INT64_MAX;
    const std::vector<size_t>& same = m.by_pid.at(c.pid);
    auto at = std::find(same.begin(), same.end(), i);
    if (at + 1 != same.end()) {
        until = alive_until(r.clients[*(at + 1)]);
    }
    // A taker that dies in the middle of its recovery, before it has written itself in as the
    // holder, leaves the dead holder's pid there: the next taker's RECOVER names it again, and
    // counts as the same recovery.
    int found = 0;
    int64_t last = 0;
    pid_t last_by = 0;
    auto rec = r.journal.nib_recoveries.find(c.pid);
    if (rec != r.journal.nib_recoveries.end()) {
        for (const auto& [t, by] : rec->second) {
            if (t < alive_until(c) || t >= until) {
                continue;
            }
            found += found == 0 || !ended_between(r, m.by_pid, last_by, last, t) ? 1 : 0;
            last = t;
            last_by = by;
        }
    }
    return found;
}

// The next taker's RECOVER names the holder, once. Where the node's cleanup for the holder
// released the semaphore before anyone waited for it, no RECOVER comes, and that cleanup,
// which runs with the semaphore taken, shows it free again.
void judge_recovery(client_view& v, size_t i) {
    const client_record& c = v.r.clients[i];
    ++v.n.holders;
    int found = recoveries_of(v.r, v.m, i);
    if (found > 1) {
        v.p.recovered.fail(story(c, v.r.monitors) + ": " + std::to_string(found) +
                           " RECOVER sem=NIB holder=" + std::to_string(c.pid) + says(v.r, v.m, i));
    } else if (found == 0 && v.m.matched[i] == 0) {
        v.p.recovered.fail(story(c, v.r.monitors) + ": no RECOVER sem=NIB holder=" +
                           std::to_string(c.pid) + " and no cleanup for it" + says(v.r, v.m, i));
    }
}

// Client i's end: what it was owed against what it got.
void judge_end(client_view& v, size_t i) {
    const client_record& c = v.r.clients[i];
    client_class k = classify(c);
    ++v.n.ended;
    std::string ignored;
    served_state served = served_at(v.r.monitors, alive_until(c), &ignored);
    if (owed(k) && served == served_none) {
        ++v.n.died_unserved;
        v.n.died_unserved_cleaned += v.m.matched[i] != 0 ? 1 : 0;
    }
    if (k == class_unwatched) {
        v.n.unwatched_swept += v.m.matched[i] != 0 ? 1 : 0;
    }
    if (k == class_registered) {
        judge_registered_cleanup(v, i, served);
    } else if ((k == class_uncertain || k == class_unwatched) && v.m.matched[i] > 1) {
        v.p.one.fail("duplicate: " + story(c, v.r.monitors) + ": " +
                     std::to_string(v.m.matched[i]) + " cleanups" + says(v.r, v.m, i));
    }
    if (c.plan.kind == plan_hold_semaphore && c.holding && c.holding_rc == 0) {
        judge_recovery(v, i);
    }
}

// Judges every client against the matching, and counts them.
client_counts judge_clients(const soak_result& r, cleanup_match& m, promise_table& p) {
    client_counts n;
    client_view v{r, m, p, n, full_at_adoption(r)};
    std::set<pid_t> pids_seen;
    for (size_t i = 0; i < r.clients.size(); ++i) {
        const client_record& c = r.clients[i];
        ++n.by_class[classify(c)];
        ++n.by_plan[c.plan.kind];
        n.forced += c.forced_pid ? 1 : 0;
        n.reused_pids += pids_seen.insert(c.pid).second ? 0 : 1;
        n.attach_ok += c.attach_returned && c.attach_rc == 0 ? 1 : 0;
        judge_registration(v, i);
        if (!c.reaped) {
            ++n.running;
            continue;
        }
        judge_end(v, i);
    }
    return n;
}

// Records beyond those kept: a watcher that repeats its cleanup without end.
void check_repeated_cleanups(const soak_result& r, promise_table& p) {
    for (const auto& [pid, total] : r.journal.cleanup_total) {
        if (total > static_cast<int64_t>(cleanups_kept)) {
            p.one.fail("repeated: " + std::to_string(total) + " CLEANUP records for=" +
                       std::to_string(pid) + " (a watcher repeating its cleanup)" +
                       journal_says(r.journal, pid, INT64_MIN, INT64_MAX));
        }
    }
}

// One line of the counts: what is counted, how many, and what more there is to say of it.
struct count_row {
    std::string label;
    int64_t value;
    std::string more;
};

// "n x what" items joined by commas.
void join(std::string& list, const std::string& item) {
    list += (list.empty() ? "" : ", ") + item;
}

int64_t event_count(const soak_result& r, const char* event) {
    auto it = r.journal.events.find(event);
    return it != r.journal.events.end() ? it->second : 0;
}

std::vector<count_row> client_rows(const soak_result& r, const client_counts& n) {
    std::string failures, why;
    for (const auto& [error, k] : r.reuse_failures) {
        join(failures, std::to_string(k) + " x " + std::strerror(error));
    }
    for (const auto& [rc, k] : n.refusals) {
        join(why, std::to_string(k) + " x rc " + rc_text(rc));
    }
    std::vector<count_row> rows = {
        {"clients started", static_cast<int64_t>(r.clients.size()),
         std::to_string(n.forced) + " with a forced pid (" + std::to_string(r.reuse_made) + " of " +
             std::to_string(r.reuse_tried) + " tries), " + std::to_string(n.reused_pids) +
             " on a pid used before"},
        {"  forced pids not had", r.reuse_tried - r.reuse_made, failures}};
    for (int k = 0; k < 6; ++k) {
        rows.push_back({std::string("  ") + plan_name(k), n.by_plan[k], ""});
    }
    std::vector<count_row> more = {
        {"registered (client_attach returned 0)", n.attach_ok, ""},
        {"  deregistered (client_detach returned 0)", n.by_class[class_detached], ""},
        {"  not watched (a full table)", n.by_class[class_unwatched],
         std::to_string(n.unwatched_swept) + " of them cleaned up for by the node's sweep"},
        {"ended inside a (de)registration", n.by_class[class_uncertain], ""},
        {"killed before registering", n.by_class[class_none], ""},
        {"registrations refused", n.by_class[class_refused], why},
        {"  by the entry of a client that ended unwatched", n.refused_stale,
         "(ended while no monitor ran or one adopted; not yet cleaned up)"},
        {"  by the entry of a client not yet cleaned up", n.refused_pending,
         "(ended while a monitor served; its cleanup came later)"},
        {"  by a full table (\"too many ACBs\" in the error log)", n.refused_full, ""},
        {"  other", n.refused_other, ""}};
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

std::vector<count_row> end_rows(const soak_result& r, const client_counts& n) {
    const int64_t* missing = n.missing_by_state;
    return {{"churn seconds", r.seconds, ""},
            {"most clients alive at once with a handle", r.peak_watched, ""},
            {"clients ended", n.ended, ""},
            {"  still running at the end", n.running, ""},
            {"  owed a cleanup, ended while no monitor served", n.died_unserved,
             std::to_string(n.died_unserved_cleaned) + " of them cleaned up"},
            {"  killed holding the NIB semaphore", n.holders, ""},
            {"registered clients ended", n.registered_ended, ""},
            {"  with exactly one cleanup (rc 0)", n.with_one, ""},
            {"  with more than one", n.duplicated, ""},
            {"  with one only when a later process with its pid ended", n.wrong_process, ""},
            {"  with none", missing[0] + missing[1] + missing[2],
             "ended: " + std::to_string(missing[served_yes]) + " while a monitor served, " +
                 std::to_string(missing[served_adopting]) + " while one adopted, " +
                 std::to_string(missing[served_none]) + " while none ran"}};
}

// The DELSDL records no CLEANUP of their client followed, the first five named.
count_row unpaired_row(const soak_result& r) {
    count_row row{"  with no CLEANUP of the client after them", 0, ""};
    for (const auto& [caller, pending] : r.journal.unpaired_sdl) {
        for (const auto& [client, time] : pending) {
            if (++row.value <= 5) {
                join(row.more, client_name(client) + " at " + clock_text(time) + " by " +
                                   std::to_string(caller));
            }
        }
    }
    return row;
}

// The error log's four most frequent texts.
std::string top_log_texts(const soak_result& r) {
    std::map<std::string, int64_t> log_kinds;
    for (const auto& [time, text] : r.journal.log_texts) {
        ++log_kinds[text];
    }
    std::vector<std::pair<int64_t, std::string>> top;
    for (const auto& [text, n] : log_kinds) {
        top.push_back({-n, text});
    }
    std::sort(top.begin(), top.end());
    std::string kinds;
    for (size_t k = 0; k < top.size() && k < 4; ++k) {
        join(kinds, std::to_string(-top[k].first) + " x \"" + top[k].second.substr(0, 60) + "\"");
    }
    return kinds;
}

std::vector<count_row> journal_rows(const soak_result& r, const cleanup_match& m) {
    std::string rcs;
    for (const auto& [rc, n] : r.journal.cleanup_rc) {
        join(rcs, std::to_string(n) + " x rc " + std::to_string(rc));
    }
    int64_t cleanups = 0;
    for (const auto& [pid, total] : r.journal.cleanup_total) {
        cleanups += total;
    }
    return {{"CLEANUP and SWEEP records in the journal", cleanups, rcs},
            {"  SWEEP records (the node's, for clients no monitor watched)",
             event_count(r, "SWEEP"), ""},
            {"  matched to an ended client", m.cleanups_of_clients,
             std::to_string(r.journal.paired) + " named by the DELSDL before them"},
            {"  of a process that an adoption watched for an ended entry", m.adopted_cleanups,
             std::to_string(event_count(r, "ADOPTED")) + " ADOPTED records"},
            {"DELSDL records", event_count(r, "DELSDL"), ""},
            unpaired_row(r),
            {"RECOVER records", event_count(r, "RECOVER"), ""},
            {"  cleanups recorded again by the recovering taker", r.journal.finished_twice,
             "(their holder died right after its own record: one cleanup each)"},
            {"journal lines", r.journal.lines,
             std::to_string(r.journal_bytes) + " bytes, " + std::to_string(r.journal.unparsed) +
                 " unparsed"},
            {"error-log lines", r.journal.log_lines, top_log_texts(r)}};
}

std::vector<count_row> monitor_rows(const soak_result& r) {
    std::string starts;
    for (const monitor_record& m : r.monitors) {
        join(starts,
             std::to_string(m.pid) + " (" + std::to_string(m.fds_at_start) + " fds at start)");
    }
    return {
        {"entries left", static_cast<int64_t>(r.entries.size()), ""},
        {"monitors", static_cast<int64_t>(r.monitors.size()), starts},
        {"monitor descriptors: floor", r.fd_floor, ""},
        {"monitor descriptors: end", r.fd_end, ""},
        {"  of them kept by the ACBs in use", r.fd_end_acb_kept, ""},
        {"idle CPU ticks over 5 s", r.cpu_measured ? static_cast<int64_t>(r.idle_ticks) : -1, ""},
        {"stop exit status", r.stop_status, r.stop_output},
        {"other processes reaped (keepers)", r.others_reaped, ""}};
}

void print_counts(const soak_result& r, const cleanup_match& m, const client_counts& n) {
    std::printf("\n== counts\n");
    for (const auto& rows :
         {client_rows(r, n), end_rows(r, n), journal_rows(r, m), monitor_rows(r)}) {
        for (const count_row& row : rows) {
            print_count(row.label.c_str(), row.value, row.more);
        }
    }
}

} // namespace

int print_verdict(const soak_result& given, int limit) {
    soak_result r = with_journal_times(given);
    promise_table promises;
    cleanup_match m = match_cleanups(r, promises);
    client_counts n = judge_clients(r, m, promises);
    check_repeated_cleanups(r, promises);
    for (end_check check : end_checks) {
        check(r, promises);
    }
    print_counts(r, m, n);
    return print_promises(promises, limit);
}
