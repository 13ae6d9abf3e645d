// Windows: qvxnode as a service of the service control manager. `qvxnode service install`
// registers "qvxnode.exe :service DIR" as an automatic service with recovery actions that
// restart it; started so, the process is the node's keeper in the foreground, and the service's
// stop control is the keeper's orderly stop. The keeper's thread reports its states here.
#pragma once

#include <string>

// `qvxnode service install|remove`: the exit status; *why gets a line when it failed.
int service_install(const char* name, const std::string& node_dir, const std::string& monitor,
                    std::string* why);
int service_remove(const char* name, std::string* why);

// At the start of main: when the service control manager started this process as the
// service, it runs the keeper under the dispatcher and never returns.
void service_entry(int argc, char** argv);

bool service_running_as_service();
void service_report_running();
void service_report_stopping();
