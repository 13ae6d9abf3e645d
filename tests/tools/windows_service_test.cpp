// The node's keeper as a service of the service control manager (Windows; under Wine, whose
// services.exe, sc and net stand in for Windows's): `qvxnode service install` registers it,
// `net start` starts it and the monitor serves, `net stop` is the monitor's orderly stop,
// `qvxnode service remove` removes it. The service's node has a name of its own (the service is
// named after it), so that parallel runs do not meet; the case removes what it registered
// however it ends.
#include <windows.h>

#include <string>
#include <vector>

#include "node/process.h"
#include "tests/tools/tool_test.h"

namespace {

const char* const net_program = "C:\\windows\\system32\\net.exe";
const char* const sc_program = "C:\\windows\\system32\\sc.exe";

bool under_wine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// What the service control manager holds of a service.
struct registered {
    DWORD start_type = 0;
    std::string command_line;
    int restarts = 0; // recovery actions that restart it
};

registered registration_of(const std::string& name) {
    registered r;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        manager != nullptr ? OpenServiceA(manager, name.c_str(), SERVICE_QUERY_CONFIG) : nullptr;
    alignas(8) char buffer[8192];
    DWORD needed = 0;
    if (service != nullptr &&
        QueryServiceConfigA(service, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer),
                            sizeof buffer, &needed)) {
        auto config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
        r.start_type = config->dwStartType;
        r.command_line = config->lpBinaryPathName != nullptr ? config->lpBinaryPathName : "";
    }
    if (service != nullptr &&
        QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS,
                             reinterpret_cast<BYTE*>(buffer), sizeof buffer, &needed)) {
        auto failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(buffer);
        for (DWORD i = 0; i < failure->cActions; ++i) {
            r.restarts += failure->lpsaActions[i].Type == SC_ACTION_RESTART ? 1 : 0;
        }
    }
    if (service != nullptr) {
        CloseServiceHandle(service);
    }
    if (manager != nullptr) {
        CloseServiceHandle(manager);
    }
    return r;
}

class windows_service : public tool_test {
  protected:
    void SetUp() override {
        tool_test::SetUp();
        service_dir = dir + "\\svc" + std::to_string(GetCurrentProcessId());
        service = "qvxnode@svc" + std::to_string(GetCurrentProcessId());
    }
    void TearDown() override {
        if (installed) {
            run(net_program, {"stop", service});
            tool_with(service_dir, {"stop"});
            tool_with(service_dir, {"service", "remove"});
        }
        tool_test::TearDown();
    }

    run_result run(const char* program, const std::vector<std::string>& args) {
        std::string base = dir + "\\run-" + std::to_string(++runs_);
        return run_program(program, args, service_dir, base + ".out", base + ".err", tool_limit_ms);
    }

    json_object status() {
        std::vector<json_object> lines =
            json_lines_of(tool_with(service_dir, {"status", "--json"}).out);
        return lines.size() == 1 ? lines[0] : json_object{};
    }

    int journal_count(const std::string& event, const std::string& key, int64_t value) {
        int n = 0;
        for (const json_object& line :
             json_lines_of(tool_with(service_dir, {"journal", "--json"}).out)) {
            n += line.at("event").s == event && line.count(key) != 0 && line.at(key).n == value ? 1
                                                                                                : 0;
        }
        return n;
    }

    std::string service_dir;
    std::string service;
    bool installed = false;

  private:
    int runs_ = 0;
};

TEST_F(windows_service, install_start_stop_in_order_and_remove) {
    ASSERT_EQ(tool_with(service_dir, {"init"}).status, 0);
    run_result install = tool_with(service_dir, {"service", "install"});
    installed = install.status == 0;
    ASSERT_EQ(install.status, 0) << install.err;
    EXPECT_NE(install.out.find(service), std::string::npos) << install.out;
    registered r = registration_of(service);
    EXPECT_EQ(r.start_type, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_NE(r.command_line.find(":service"), std::string::npos) << r.command_line;
    // Wine's service manager keeps no recovery actions (it answers none): checked on Windows.
    if (!under_wine()) {
        EXPECT_EQ(r.restarts, 3) << "the recovery actions restart it";
    }

    // The service control manager may have started it already (Wine starts automatic
    // services when its server starts); net start is then told that it runs.
    run(net_program, {"start", service});
    json_object now;
    EXPECT_TRUE(poll_until(
        [&] {
            now = status();
            return now["monitor"].s == "serving";
        },
        tool_limit_ms))
        << tool_with(service_dir, {"status"}).out;
    int32_t keeper = static_cast<int32_t>(now["keeper"].n);
    int32_t monitor = static_cast<int32_t>(now["pid"].n);
    ASSERT_GT(keeper, 0);
    ASSERT_GT(monitor, 0);
    EXPECT_NE(run(sc_program, {"query", service}).out.find("RUNNING"), std::string::npos);

    run_result stop = run(net_program, {"stop", service});
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_TRUE(poll_until(
        [&] {
            return !process_alive({keeper, process_start_time(keeper)}) &&
                   !process_alive({monitor, process_start_time(monitor)});
        },
        tool_limit_ms));
    EXPECT_EQ(journal_count("ACK", "code", 2), 1) << "the stop request was not acknowledged";
    EXPECT_EQ(journal_count("ENDED", "status", 0), 1);
    EXPECT_EQ(status()["keeper_end"].s, "stopped");

    run_result remove = tool_with(service_dir, {"service", "remove"});
    EXPECT_EQ(remove.status, 0) << remove.err;
    installed = remove.status != 0;
    EXPECT_EQ(run(sc_program, {"query", service}).out.find("RUNNING"), std::string::npos);
}

} // namespace

namespace {

using windows_kill = tool_test;

// Wine's taskkill /F ends a process with exit status 0: an end that no stop asked for is a
// failure all the same (the monitor did not purge its resource), and on-failure restarts it.
TEST_F(windows_kill, a_monitor_ended_by_taskkill_is_a_failure_and_restarted) {
    run_result start = tool({"start", "--restart", "on-failure"});
    ASSERT_EQ(start.status, 0) << start.err;
    int32_t first = std::stoi(start.out);
    std::string base = dir + "\\taskkill";
    run_result killed =
        run_program("C:\\windows\\system32\\taskkill.exe", {"/F", "/PID", std::to_string(first)},
                    node_dir, base + ".out", base + ".err", tool_limit_ms);
    ASSERT_EQ(killed.status, 0) << killed.out << killed.err;
    json_object now;
    EXPECT_TRUE(poll_until(
        [&] {
            std::vector<json_object> lines = json_lines_of(tool({"status", "--json"}).out);
            now = lines.size() == 1 ? lines[0] : json_object{};
            return now["monitor"].s == "serving" && now["pid"].n != first;
        },
        tool_limit_ms))
        << tool({"journal"}).out;
    EXPECT_EQ(now["ended_pid"].n, first);
    EXPECT_EQ(tool({"stop"}).status, 0);
}

} // namespace
