// The points and steps of a death and of a registration, and how uprobe hits fill them.
#include "bench/timeline.h"

#include "bench/uprobes.h"

namespace {

// The probes, by their index in death_probe_sites().
enum probe : int {
    pr_find_name,      // the watcher's look-up begins: its wake
    pr_rel_sem,        // QVX_REL_SEM: the look-up's, then the cleanup's after the exchange
    pr_delsdl,         // QVX_DELSDL entered
    pr_setpid,         // QVX_SETPID: the first call after QVX_DELSDL returned
    pr_cleanup,        // QVX_CLEANUP entered
    pr_node_monitor,   // QVX_CLEANUP's look at the monitor, once it holds the NIB semaphore
    pr_post_event,     // QVX_POST_EVENT_SEM: the control thread's done post
    pr_remove_process, // the control thread serves command 2: its wake
    pr_event_post,     // the node's own post: the cleanup's request in its exchange
};

} // namespace

const char* point_name(point p) {
    // Indexed by the enum's value, so a point added to the enum needs its name at the same place
    // here. point_count itself is no valid argument: it lies one past the end.
    static const char* const names[point_count] = {
        "exit",         "poll_wake",   "watcher_wake",   "lookup_done",  "delsdl_enter",
        "delsdl_line",  "delsdl_exit", "cleanup_enter",  "nib_taken",    "exchange_posted",
        "control_woke", "done_posted", "requester_woke", "cleanup_line",
    };
    return names[p];
}

bool point_outside(point p) {
    // These four are the points that probe_fill never writes; the other ten stay at -1 until it
    // finds their hits.
    return p == pt_exit || p == pt_poll_wake || p == pt_delsdl_line || p == pt_cleanup_line;
}

const std::vector<step>& death_steps() {
    // The first four rows use outside points alone and need no probes; each of the others needs at
    // least one point from probe_fill. Rows overlap, so their sum is not the whole path. With the
    // exit at 0 us, poll's wake at 40, the DELSDL line at 100 and the CLEANUP line at 250, rows
    // two and three give 100 + 150, and rows one and four 40 + 210: the same 250.
    static const std::vector<step> steps = {
        {"kernel's notice (the limit)", pt_exit, pt_poll_wake},
        {"exit to DELSDL line: wake, name look-up, SDL deletion", pt_exit, pt_delsdl_line},
        {"DELSDL line to CLEANUP line: journal write, release, exchange", pt_delsdl_line,
         pt_cleanup_line},
        {"beyond the limit: poll's wake to end of deregistration", pt_poll_wake, pt_cleanup_line},
        {"watcher's wake", pt_exit, pt_watcher_wake},
        {"name look-up (NIB semaphore, list walk)", pt_watcher_wake, pt_lookup_done},
        {"QVX_DELSDL", pt_delsdl_enter, pt_delsdl_exit},
        {"  of it: its journal line", pt_delsdl_line, pt_delsdl_exit},
        {"cleanup: the NIB segment's semaphore taken, the monitor looked at", pt_cleanup_enter,
         pt_nib_taken},
        {"entry's removal and the exchange's post", pt_nib_taken, pt_exchange_posted},
        {"exchange: control thread's wake", pt_exchange_posted, pt_control_woke},
        {"exchange: control thread's work", pt_control_woke, pt_done_posted},
        {"exchange: watcher's wake on done", pt_done_posted, pt_requester_woke},
        {"NIB release to CLEANUP line", pt_requester_woke, pt_cleanup_line},
    };
    return steps;
}

std::vector<probe_site> death_probe_sites(const char* monitor_file) {
    std::vector<probe_site> sites;
    // The order must be that of enum probe, because a hit carries only its site's index: one on
    // the third symbol arrives as 2, which is pr_delsdl. The _Z names encode parameter types, so a
    // changed signature in the monitor changes the symbol to list here.
    for (const char* symbol :
         {"_Z17find_process_nameiPc", "QVX_REL_SEM", "QVX_DELSDL", "QVX_SETPID", "QVX_CLEANUP",
          "_Z12node_monitorP12node_segmentPiPy", "QVX_POST_EVENT_SEM", "_Z14remove_processPv",
          "_Z15node_event_postPj"}) {
        sites.push_back({monitor_file, symbol});
    }
    return sites;
}

bool probe_fill(death_timeline* d, pid_t monitor, const std::vector<probe_hit>& hits) {
    // The journal's microseconds are cut, not rounded: its CLEANUP time may lie up to 1 us
    // before the calls it follows.
    const int64_t from = d->t[pt_exit];
    // A call at 5000900 ns may belong to a line stamped 5000000; with the limit at 5002000 it
    // still counts. When the CLEANUP line was not seen, its -1 gives a limit of 1999 ns, which
    // real hits lie beyond.
    const int64_t to = d->t[pt_cleanup_line] + 2000;
    pid_t watcher = 0;
    for (const probe_hit& h : hits) {
        // The earliest QVX_SETPID in the window names the watcher. Its thread has to be known
        // before the table below can be used, as each row there asks for a hit on or off that
        // thread.
        if (h.pid == monitor && h.ns >= from && h.ns <= to && h.probe == pr_setpid) {
            watcher = h.tid;
            break;
        }
    }
    if (watcher == 0) {
        // Nothing has been written to the timeline yet, so its inside points are as the caller
        // left them.
        return false;
    }
    // Each point: the first hit of the probe, on the watcher or on another thread, after the
    // point before.
    struct want {
        point p;
        int probe;
        bool on_watcher;
        // Lower bound in time for the hit; it must be an outside point or one filled by an earlier
        // row.
        point after;
    };
    // QVX_REL_SEM serves two rows, told apart by their lower bounds: the look-up's release follows
    // the watcher's wake, the cleanup's follows the exchange's post. That last row starts from the
    // post and not from pt_done_posted, so a missed hit on the control thread does not lose it.
    const want wants[] = {
        {pt_watcher_wake, pr_find_name, true, pt_exit},
        {pt_lookup_done, pr_rel_sem, true, pt_watcher_wake},
        {pt_delsdl_enter, pr_delsdl, true, pt_lookup_done},
        {pt_delsdl_exit, pr_setpid, true, pt_delsdl_enter},
        {pt_cleanup_enter, pr_cleanup, true, pt_delsdl_exit},
        {pt_nib_taken, pr_node_monitor, true, pt_cleanup_enter},
        {pt_exchange_posted, pr_event_post, true, pt_nib_taken},
        {pt_control_woke, pr_remove_process, false, pt_exchange_posted},
        {pt_done_posted, pr_post_event, false, pt_control_woke},
        {pt_requester_woke, pr_rel_sem, true, pt_exchange_posted},
    };
    for (const want& w : wants) {
        int64_t after = d->t[w.after];
        // A point not found leaves those that build on it at -1 too: without a QVX_CLEANUP hit,
        // pt_nib_taken and all later rows are skipped. The result is still true, so callers check
        // each point for -1.
        if (after < 0) {
            continue;
        }
        for (const probe_hit& h : hits) {
            // The first match is the earliest only because the hits come in time order, as
            // probes_read gives them.
            if (h.pid == monitor && h.ns >= after && h.ns <= to && h.probe == w.probe &&
                (h.tid == watcher) == w.on_watcher) {
                d->t[w.p] = h.ns;
                break;
            }
        }
    }
    return true;
}

namespace {

// The registration's probes, by their index in registration_probe_sites().
enum reg_probe : int {
    rpr_take,
    rpr_settle,
    rpr_monitor_check,
    rpr_make_room,
    rpr_add_entry,
    rpr_exchange,
    rpr_client_post,
    rpr_client_release,
    // From here on the probed functions are looked up in the monitor's file, those above in the
    // client's.
    rpr_open_process,
    rpr_add_process,
    rpr_monitor_post,
};

} // namespace

const std::vector<reg_step>& registration_steps() {
    // The first twelve rows join end to end, so they add up to the time from rp_start to rp_end.
    // The last row repeats five of them as one: with rp_exchange at 30 us, rp_posted at 35,
    // rp_open_process at 60, rp_add_process at 70, rp_done_posted at 90 and rp_released at 120, 5
    // + 25 + 10 + 20 + 30 make its 90.
    static const std::vector<reg_step> steps = {
        {"own start time (first look in a new process)", rp_start, rp_take},
        {"take the NIB semaphore", rp_take, rp_settle},
        {"settle what an earlier requester left", rp_settle, rp_monitor_check},
        {"monitor check (node lock, identity)", rp_monitor_check, rp_make_room},
        {"list walk: links, the pid's entries, the end", rp_make_room, rp_add_entry},
        {"add the entry (free place)", rp_add_entry, rp_exchange},
        {"exchange: write the command, post", rp_exchange, rp_posted},
        {"exchange: control thread's wake", rp_posted, rp_open_process},
        {"exchange: OpenProcess", rp_open_process, rp_add_process},
        {"exchange: add_process, answer", rp_add_process, rp_done_posted},
        {"exchange: client's wake on done, result kept", rp_done_posted, rp_released},
        {"release the NIB semaphore, return", rp_released, rp_end},
        {"the exchange alone (node_exchange to the release)", rp_exchange, rp_released},
    };
    return steps;
}

std::vector<probe_site> registration_probe_sites(const char* client_file,
                                                 const char* monitor_file) {
    // Kept in the order of enum reg_probe, whose values registration_probe_fill compares with each
    // hit's site index.
    return {
        {client_file, "QVX_REQ_SEM"},
        {client_file, "_Z20node_settle_exchangeP12node_segmenti"},
        {client_file, "_Z12node_monitorP12node_segmentPiPy"},
        {client_file, "_Z13node_walk_pidP12node_segmentiP13node_pid_walk"},
        {client_file,
         "_Z14node_add_entryP12node_segmentPKcRK12node_processPP17qvx_process_entryS8_"},
        {client_file, "_Z13node_exchangeP12node_segmentiPiP17qvx_process_entryRK12node_processi"},
        {client_file, "_Z15node_event_postPj"},
        {client_file, "QVX_REL_SEM"},
        {monitor_file, "_Z11OpenProcessmim"},
        {monitor_file, "_Z11add_processPvj"},
        {monitor_file, "QVX_POST_EVENT_SEM"},
    };
}

void registration_probe_fill(registration_timeline* r, pid_t client, pid_t monitor,
                             const std::vector<probe_hit>& hits) {
    struct want {
        reg_point p;
        int probe;
        // The process whose hits count. The probes fire in every process that runs the file, so
        // another client's calls have to be kept out by pid.
        pid_t in;
        reg_point after;
    };
    // The rows run in path order, since each reads a time that an earlier row may have filled.
    // rp_released builds on rp_posted, so it is found even when the monitor's hits are missing.
    const want wants[] = {
        {rp_take, rpr_take, client, rp_start},
        {rp_settle, rpr_settle, client, rp_take},
        {rp_monitor_check, rpr_monitor_check, client, rp_settle},
        {rp_make_room, rpr_make_room, client, rp_monitor_check},
        {rp_add_entry, rpr_add_entry, client, rp_make_room},
        {rp_exchange, rpr_exchange, client, rp_add_entry},
        {rp_posted, rpr_client_post, client, rp_exchange},
        {rp_open_process, rpr_open_process, monitor, rp_posted},
        {rp_add_process, rpr_add_process, monitor, rp_open_process},
        {rp_done_posted, rpr_monitor_post, monitor, rp_add_process},
        {rp_released, rpr_client_release, client, rp_posted},
    };
    for (const want& w : wants) {
        int64_t after = r->t[w.after];
        if (after < 0) {
            continue;
        }
        for (const probe_hit& h : hits) {
            // Both ends are the client's own stamps, so the upper limit needs no allowance for cut
            // microseconds. With rp_end still -1 no hit can match, and the points between stay
            // unseen.
            if (h.pid == w.in && h.probe == w.probe && h.ns >= after && h.ns <= r->t[rp_end]) {
                r->t[w.p] = h.ns;
                break;
            }
        }
    }
}
