// bench_monitor's shared steps on the fleet of clients, and the clock conversions of its figures.
#include "bench/monitor_run.h"

#include <signal.h>

#include "bench/fleet.h"
#include "bench/support.h"
#include "node/rc.h"

// With an offset of 1,000 ns, a journal time of 1,500 becomes 500; the -1 of a line never read is
// kept apart, or it would become -1,001.
int64_t to_mono(int64_t real_ns, int64_t offset_ns) {
    return real_ns < 0 ? -1 : real_ns - offset_ns;
}

std::vector<double> as_us(const std::vector<int64_t>& ns) {
    std::vector<double> us;
    for (int64_t v : ns) {
        us.push_back(static_cast<double>(v) / 1000.0);
    }
    return us;
}

// Taking the lines also forgets them, so a second wait for the same client would run to the limit
// and fail. The take comes before the deadline check: a line that the last read brought in still
// counts.
death_lines wait_cleanup(pid_t pid, const std::string& name, int limit_ms) {
    death_lines lines;
    int64_t deadline = mono_ns() + static_cast<int64_t>(limit_ms) * 1000000;
    while (!tail_take(pid, name, &lines)) {
        if (mono_ns() >= deadline) {
            fail("no CLEANUP line for pid %d within %d ms", static_cast<int>(pid), limit_ms);
        }
        tail_read(100);
    }
    return lines;
}

void check_registered(int index) {
    client_slot& s = slot_of(index);
    if (!wait_state(index, state_registered, round_limit_ms)) {
        fail("client %d did not register within %d ms", s.pid, round_limit_ms);
    }
    if (s.attach_rc != 0 || s.handle == 0xFFFFFFFFu) {
        fail("client %d: client_attach gave %d (%s), handle %d", s.pid, s.attach_rc,
             node_rc_text(s.attach_rc), static_cast<int>(s.handle));
    }
}

// Every client is started before the first is checked, so their registrations may overlap. A size
// not above the present one starts nothing.
void grow_fleet(std::vector<int>& fleet, pid_t group, int size) {
    int first = static_cast<int>(fleet.size());
    for (int i = first; i < size; ++i) {
        fleet.push_back(start_client(group, true));
        if (size - first > 100) {
            progress("starting clients", i + 1 - first, size - first);
        }
    }
    for (int i = first; i < size; ++i) {
        check_registered(fleet[i]);
        if (size - first > 100) {
            progress("registered", i + 1 - first, size - first);
        }
    }
}

// The group must be a real one: with 0, kill would signal the benchmark's own group.
void end_fleet(std::vector<int>& fleet, pid_t group) {
    kill(-group, SIGKILL);
    int n = 0;
    for (int index : fleet) {
        client_slot& s = slot_of(index);
        wait_cleanup(s.pid, s.name, mass_limit_ms);
        if (fleet.size() > 100) {
            progress("cleaned up", ++n, static_cast<int>(fleet.size()));
        }
    }
    // Slots are released only now, because the waits above need their pid and name.
    for (int index : fleet) {
        reap_process(slot_of(index).pid, round_limit_ms);
        release_slot(index);
    }
    reap_process(group, round_limit_ms);
    fleet.clear();
}
