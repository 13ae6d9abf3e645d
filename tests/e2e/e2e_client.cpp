// A client process for the end-to-end tests, on both targets: it attaches to the node of
// QVX_NODE_DIR as the test asks, then reads its standard input (a pipe from the test) to its
// end and exits by itself; the test ends it that way, or kills it.
//
//   e2e_client attach NAME         client_attach, then exit 0 at the input's end (no detach:
//                                  the monitor cleans up after it)
//   e2e_client detach NAME         client_attach, then client_detach at the input's end
//   e2e_client hold NAME           client_attach, then take the NIB segment's semaphore, say
//                                  "holding" and keep it
//   e2e_client idle                attach nothing: a process that the test enlists
//   e2e_client occupy              map something at the segment's address, then attach: fails
//   e2e_client write W N           write N journal lines and N/4 error-log entries as writer W,
//                                  say "burst written", and at the input's end the last record
//                                  of each
//
// Exit status: 0, or the node's return code of the call that failed (node/rc.h; 201 and up).
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <cstdlib>
#include <string>

#include "node/client.h"
#include "node/node.h"
#include "node/records.h"

namespace {

// Reserves a page at the node's fixed address, as another library of the process might.
bool occupy_segment_address() {
    void* want = reinterpret_cast<void*>(node_base_address);
#ifdef _WIN32
    return VirtualAlloc(want, 4096, MEM_RESERVE, PAGE_NOACCESS) == want;
#else
    return mmap(want, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) ==
           want;
#endif
}

void wait_for_input_end() {
    char buffer[64];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
}

// Record n of writer w in both files (the error log every fourth), padded to lengths that vary.
bool write_both(int w, int n) {
    std::string pad(static_cast<size_t>((n * 37 + w * 11) % 200), 'p');
    node_journal("LINE", {{"writer", w}, {"n", n}, {"pad", pad.c_str()}});
    const char* names[3] = {"WRITER.QVXNODE", "B", "C"};
    const char* inserts[1] = {pad.c_str()};
    return n % 4 != 0 || node_log(n, 603, 'I', w, names, 1, inserts) == 0;
}

int write_records(int w, int n) {
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
        ok = write_both(w, i);
    }
    std::printf("burst written\n");
    std::fflush(stdout);
    wait_for_input_end();
    // Other writers may have rotated the files since this one's last line, which then went to a
    // file that a later rotation drops: one line to each file first (message 604 in the error
    // log), after which the writer has the files that the paths name now, then the last records.
    node_journal("CAUGHT_UP", {{"writer", w}});
    const char* names[3] = {"WRITER.QVXNODE", "B", "C"};
    const char* inserts[1] = {"caught up"};
    ok = ok && node_log(n, 604, 'I', w, names, 1, inserts) == 0;
    return ok && write_both(w, n) ? 0 : 1;
}

int attach(const char* name) {
    uint32_t handle = 0;
    return client_attach(name, node_own_pid(), &handle);
}

} // namespace

int main(int argc, char** argv) {
    const char* mode = argc >= 2 ? argv[1] : "";
    const char* name = argc >= 3 ? argv[2] : nullptr;
    int32_t rc = node_ok;
    if (std::strcmp(mode, "idle") == 0) {
        wait_for_input_end();
    } else if (std::strcmp(mode, "occupy") == 0) {
        if (!occupy_segment_address()) {
            std::fprintf(stderr, "e2e_client: cannot occupy the segment's address\n");
            return 1;
        }
        return node_attach(true) == nullptr ? node_rc_no_node : 0;
    } else if (std::strcmp(mode, "write") == 0 && argc == 4) {
        return write_records(std::atoi(argv[2]), std::atoi(argv[3]));
    } else if (name == nullptr) {
        std::fprintf(stderr, "e2e_client: attach|detach|hold NAME, idle, occupy or write W N\n");
        return 2;
    } else if ((rc = attach(name)) != node_ok) {
        std::fprintf(stderr, "e2e_client %s %s: %s\n", mode, name, node_rc_text(rc));
    } else if (std::strcmp(mode, "hold") == 0) {
        node_segment* seg = node_attach(false);
        rc = QVX_REQ_SEM(&seg->nib.semaphore, qvx_no_limit);
        if (rc == node_ok) {
            // client_attach took the semaphore too, and gave it back: only this line tells the
            // test that the semaphore is held for good.
            std::printf("holding\n");
            std::fflush(stdout);
        }
        wait_for_input_end();
    } else {
        wait_for_input_end();
        if (std::strcmp(mode, "detach") == 0) {
            rc = client_detach(node_own_pid());
        }
    }
    return rc;
}
