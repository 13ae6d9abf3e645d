// The service side's test fixture (service_fixture.h). Runs on the test's thread; the monitor's
// main thread runs on a detached thread of its own.
#include "tests/monitor/service_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <future>

#include "service/monitor.h"
#include "tests/support/kernel_seam.h"

using namespace recording;

namespace service_fixture {

namespace {

// Runs the monitor and turns what the recording middleware saw into texts. start_monitor runs it
// on a detached thread that hands its status over through a promise, which monitor_returned reads;
// the run_to_exit functions run it on the calling thread after registering an exit handler that
// writes the dump. Both the promise and its future serve one run, so a process can take one
// monitor to its return this way. call_text gives a call its label, and the thread lists, index_of
// and the dumps build on it.
char argument_0[] = "/opt/qvx/bin/qvxhlm01-under-test";
char* program_arguments[] = {argument_0, nullptr};
char* no_arguments[] = {nullptr};

// The running monitor's status. Never destroyed: the monitor's thread may outlive the test.
std::promise<int>& returned() {
    static auto* p = new std::promise<int>;
    return *p;
}

std::future<int>& status_of_monitor() {
    // A promise gives out its future once, so the static keeps that one for later calls.
    static auto* f = new std::future<int>(returned().get_future());
    return *f;
}

intptr_t address(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

// Runs as an exit handler, so it sees the calls made up to the exit. Without a control thread,
// thread_of gives the default id, which matches no call, and the "control:" line stays empty.
// Tests match the calls and entries as one piece, so their order here matters.
void dump_at_exit() {
    std::string text =
        calls_dump(call_texts_of(thread_of("QVX_INIT")), call_texts_of(thread_of("QVX_GETPID"))) +
        entries_dump(entry_texts()) +
        "command: " + std::to_string(recording::node_data().command.code) + " " +
        std::to_string(recording::node_data().command.argument) + "\n" +
        rd_flags_dump(recording::rd().flags);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

} // namespace

const char* const program_argument = argument_0;

std::string call_text(const call& c) {
    if (c.args.empty()) {
        return c.name;
    }
    const qvx_command_block& block = recording::node_data().command;
    // The queue and NIB semaphores are compared by the value held in the record, the event
    // semaphores by the address of their field.
    const std::pair<const void*, const char*> labels[] = {
        {rd().queue_semaphore, "queue"},
        {nib().semaphore, "nib"},
        {&block.done_semaphore, "done"},
        {&block.request_semaphore, "request"},
        {&rd(), "rd"},
    };
    for (const auto& [p, label] : labels) {
        if (c.args[0] == address(p)) {
            return c.name + "(" + label + ")";
        }
    }
    return c.name;
}

std::vector<std::string> call_texts_of(std::thread::id thread) {
    std::vector<std::string> texts;
    for (const call& c : calls()) {
        if (c.thread == thread) {
            texts.push_back(call_text(c));
        }
    }
    return texts;
}

// The index counts the calls of all threads, so results for different threads can be compared for
// order. The default id stands for any thread. An earlier -1 cast to size_t lies past the end and
// gives -1 again.
int index_of(const std::string& text, size_t from, std::thread::id thread) {
    std::vector<call> all = calls();
    for (size_t i = from; i < all.size(); ++i) {
        if (call_text(all[i]) == text && (thread == std::thread::id{} || all[i].thread == thread)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::thread::id thread_of(const char* name) {
    for (const call& c : calls()) {
        if (c.name == name) {
            return c.thread;
        }
    }
    return {};
}

int exit_status(int32_t value) {
#if defined(_WIN32)
    return value;
#else
    // For example, 12345 is 0x3039 and leaves 0x39, which is 57.
    return value & 0xFF;
#endif
}

std::thread::id start_monitor() {
    // Sets up the promise and takes its future before the new thread can use them.
    status_of_monitor();
    std::thread main_thread(
        [] { returned().set_value(monitor_main(1, program_arguments, nullptr)); });
    std::thread::id id = main_thread.get_id();
    main_thread.detach();
    return id;
}

bool monitor_returned(int& status) {
    if (status_of_monitor().wait_for(patience) != std::future_status::ready) {
        ADD_FAILURE() << "the monitor did not return; so far:\n"
                      << calls_dump(call_texts_of(thread_of("QVX_INIT")),
                                    call_texts_of(thread_of("QVX_GETPID")));
        return false;
    }
    // get() empties the future, so a second call after a true result has nothing to wait on.
    status = status_of_monitor().get();
    return true;
}

bool serving() {
    return wait_for_call("sysack", 1) &&
           wait_for_call_on("QVX_WAIT_EVENT_SEM", &recording::node_data().command.request_semaphore,
                            1);
}

void run_to_exit() {
    // Registered first, because monitor_main ends the process on these paths.
    std::atexit(dump_at_exit);
    monitor_main(1, program_arguments, nullptr);
}

void run_to_exit_without_arguments() {
    std::atexit(dump_at_exit);
    monitor_main(0, no_arguments, nullptr);
}

void start_monitor_to_exit() {
    std::atexit(dump_at_exit);
    start_monitor();
}

void wait_for_exit() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

std::string calls_dump(const std::vector<std::string>& main_calls,
                       const std::vector<std::string>& control_calls) {
    std::string text = "main:";
    for (const std::string& c : main_calls) {
        text += " " + c;
    }
    text += "\ncontrol:";
    for (const std::string& c : control_calls) {
        text += " " + c;
    }
    return text + "\n";
}

// 0x80000100 gives "rd flags: 0x80000100"; zero is written as a bare 0.
std::string rd_flags_dump(uint32_t flags) {
    char text[32];
    std::snprintf(text, sizeof text, "rd flags: %#x\n", static_cast<unsigned>(flags));
    return text;
}

void MonitorTest::SetUp() {
    // A death test's child then starts the test program afresh and runs the test body from its
    // top, instead of forking a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    seam::install();
}

void MonitorTest::TearDown() {
    EXPECT_THAT(misuses(), ::testing::IsEmpty());
}

} // namespace service_fixture
