// qvxnode's help texts: the tool's own (qvxnode --help) and each command's (qvxnode COMMAND
// --help), which are also the man page's text (help2man).
#pragma once

extern const char tool_help[];
extern const char help_init[];
extern const char help_start[];
extern const char help_stop[];
extern const char help_status[];
extern const char help_ps[];
extern const char help_top[];
extern const char help_metrics[];
extern const char help_run[];
extern const char help_enlist[];
extern const char help_cmd[];
extern const char help_journal[];
extern const char help_log[];
extern const char help_events[];
extern const char help_sdl[];
extern const char help_repair[];
extern const char help_destroy[];
extern const char help_service[];
extern const char help_help[];
extern const char help_version[];
