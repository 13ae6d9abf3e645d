// qvxnode's command line, run as a process: the forms and places of options, decimal numbers,
// help and version, the one hint at the end of every usage error, the checks on the node
// directory, and what destroy leaves in place. On both targets; what differs on Windows (the
// system's error texts, the shell's way with a script, mode bits) says so where it differs.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/tools/tool_test.h"

#ifndef _WIN32
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

namespace fs = std::filesystem;

std::string contents(const std::string& path) {
    return file_contents(path);
}

// A file of exactly these bytes (no "\r\n" for a line feed on Windows).
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// tool_test gives each test a node in node_dir; here qvxnode gets exactly the words of a case,
// with $QVX_NODE_DIR pointing elsewhere (an empty directory) unless the case sets it, so that an
// ignored --node shows.
class qvxnode_line : public tool_test {
  protected:
    void SetUp() override {
        tool_test::SetUp();
        elsewhere = in_dir("elsewhere");
        ASSERT_TRUE(fs::create_directory(elsewhere));
        fs::permissions(elsewhere, fs::perms::owner_all);
    }

    // A path in the test's directory, with the platform's separator, as qvxnode names it.
    std::string in_dir(const std::string& name) const {
        return (fs::path(dir) / name).string();
    }

    // The words, with @NODE@ replaced by node_dir wherever it stands.
    run_result raw(std::vector<std::string> words, const std::string* node_env = nullptr) {
        for (std::string& w : words) {
            for (size_t at; (at = w.find("@NODE@")) != std::string::npos;) {
                w.replace(at, 6, node_dir);
            }
        }
        return tool_with(node_env != nullptr ? *node_env : elsewhere, words);
    }

    std::string elsewhere;
};

struct line_case {
    std::vector<std::string> words;
    int status;
    const char* out; // standard output, whole; null: not checked
    const char* err; // part of standard error; null: empty
};

std::string shown(const std::vector<std::string>& words) {
    std::string s = "qvxnode";
    for (const std::string& w : words) {
        s += " " + w;
    }
    return s;
}

void check_case(const line_case& c, const run_result& r) {
    SCOPED_TRACE(shown(c.words));
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out != nullptr) {
        EXPECT_EQ(r.out, c.out);
    }
    if (c.err == nullptr) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("qvxnode: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST_F(qvxnode_line, options_stand_anywhere_in_both_forms_and_reach_the_command) {
    ASSERT_EQ(tool({"sdl", "add", "WORKER.QVXNODE"}).status, 0);
    // A name that is there already is not added twice.
    run_result again = tool({"sdl", "add", "WORKER.QVXNODE"});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.err.find("sdl: WORKER.QVXNODE is there already"), std::string::npos)
        << again.err;
    const char* listed = "WORKER.QVXNODE\n";
    const char* as_json = "{\"name\":\"WORKER.QVXNODE\"}\n";
    const line_case cases[] = {
        {{"--node", "@NODE@", "sdl"}, 0, listed, nullptr},
        {{"--node=@NODE@", "sdl"}, 0, listed, nullptr},
        {{"-D", "@NODE@", "sdl"}, 0, listed, nullptr},
        {{"-D@NODE@", "sdl"}, 0, listed, nullptr},
        {{"sdl", "--node", "@NODE@"}, 0, listed, nullptr},
        {{"sdl", "-D", "@NODE@", "--json"}, 0, as_json, nullptr},
        {{"--json", "--node=@NODE@", "sdl"}, 0, as_json, nullptr},
        {{"-D", "@NODE@", "--", "sdl"}, 0, listed, nullptr},
        // Without --node: $QVX_NODE_DIR names an empty directory.
        {{"sdl"}, 1, "", "no node in "},
        // The last of two wins, as with most tools.
        {{"-D", "/nonexistent/a", "sdl", "--node=@NODE@"}, 0, listed, nullptr},
        {{"start", "--monitor=/nonexistent/qvxhlm01", "-D", "@NODE@"},
         1,
         "",
         "cannot run the monitor /nonexistent/qvxhlm01"},
        {{"start", "--cpu", "first", "-D", "@NODE@"}, 2, "", "--cpu takes a CPU's number"},
        // run: the first word of CMD ends qvxnode's options; what follows is CMD's own.
        {{"run", "--name=FORM.QVXNODE", "-D", "@NODE@", print_words_program, "--name", "-n", "--",
          "x"},
         0,
         "--name -n -- x\n",
         "(FORM.QVXNODE) waits for adoption"},
        {{"run", "-D", "@NODE@", "--name", "DASHES.QVXNODE", "--", print_words_program, "--json"},
         0,
         "--json\n",
         "(DASHES.QVXNODE) waits for adoption"},
    };
    for (const line_case& c : cases) {
        check_case(c, raw(c.words));
    }
    std::vector<std::string> names;
    for (const json_object& entry : ps()) {
        names.push_back(entry.at("name").s);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"FORM.QVXNODE", "DASHES.QVXNODE"}));
}

TEST_F(qvxnode_line, numbers_are_decimal_whatever_their_leading_zeros) {
    const line_case cases[] = {
        // Above any pid_max: no process, so the message shows the number as read.
        {{"-D", "@NODE@", "enlist", "0777777777"}, 1, "", "no running process 777777777"},
        {{"-D", "@NODE@", "enlist", "0999999999"}, 1, "", "no running process 999999999"},
        // Read as numbers, they reach the command block (where no monitor serves).
        {{"-D", "@NODE@", "cmd", "08", "010"}, 1, "", "no monitor serves the command block"},
        {{"-D", "@NODE@", "cmd", "1", "4294967295"}, 1, "", "no monitor serves the command block"},
        {{"-D", "@NODE@", "cmd", "2", "-1"}, 1, "", "no monitor serves the command block"},
        {{"-D", "@NODE@", "cmd", "0x10", "1"}, 2, "", "CODE is not a 32-bit number: 0x10"},
        {{"-D", "@NODE@", "cmd", "+1", "1"}, 2, "", "CODE is not a 32-bit number: +1"},
        {{"-D", "@NODE@", "cmd", " 1", "1"}, 2, "", "CODE is not a 32-bit number:  1"},
        {{"-D", "@NODE@", "cmd", "2147483648", "1"}, 2, "", "CODE is not a 32-bit number"},
        {{"-D", "@NODE@", "cmd", "1", "4294967296"}, 2, "", "ARG is not a 32-bit number"},
        {{"-D", "@NODE@", "cmd", "1", "1e3"}, 2, "", "ARG is not a 32-bit number"},
        {{"-D", "@NODE@", "enlist", "-5"}, 2, "", "not a pid: -5"},
    };
    for (const line_case& c : cases) {
        check_case(c, raw(c.words));
    }
}

TEST_F(qvxnode_line, the_options_of_the_views_are_checked_before_anything_runs) {
    const line_case cases[] = {
        {{"-D", "@NODE@", "journal", "-n", "0"}, 0, "", nullptr},
        {{"-D", "@NODE@", "journal", "-fn", "x"},
         2,
         "",
         "journal: --lines: not a count of lines: x"},
        {{"-D", "@NODE@", "log", "--lines=-1"}, 2, "", "--lines: not a count of lines: -1"},
        {{"-D", "@NODE@", "events", "-n"}, 2, "", "events: -n needs a value: -n N"},
        {{"-D", "@NODE@", "journal", "--since", "10 fortnights"},
         2,
         "",
         "--since: not a time: 10 fortnights"},
        {{"-D", "@NODE@", "journal", "--until", "2026-02-30"}, 2, "", "--until: not a time"},
        {{"-D", "@NODE@", "journal", "--since", "2026-13-01T00:00Z"}, 2, "", "--since: not a time"},
        {{"-D", "@NODE@", "journal", "--since", "2026-01-01T10:00:00+1"}, 2, "", "not a time"},
        {{"-D", "@NODE@", "journal", "--since=2026-01-01T10:00:00.5+01:00", "--until=now"},
         0,
         nullptr,
         nullptr},
        {{"-D", "@NODE@", "journal", "--since", "yesterday", "--until", "today"},
         0,
         nullptr,
         nullptr},
        {{"-D", "@NODE@", "journal", "--since", "90 min ago", "--until", "-1s"},
         0,
         nullptr,
         nullptr},
        {{"-D", "@NODE@", "log", "--pid", "0"}, 2, "", "--pid: not a pid: 0"},
        {{"-D", "@NODE@", "log", "--pid", "1", "--pid", "x"}, 2, "", "--pid: not a pid: x"},
        {{"-D", "@NODE@", "journal", "--since", "today", "--until", "yesterday"},
         2,
         "",
         "--since today is after --until yesterday"},
        {{"-D", "@NODE@", "journal", "--since", "17:30", "--until", "@4102444800"},
         0,
         nullptr,
         nullptr},
        {{"-D", "@NODE@", "journal", "--since", "25:00"}, 2, "", "--since: not a time: 25:00"},
        {{"-D", "@NODE@", "journal", "--since", "@12x"}, 2, "", "--since: not a time: @12x"},
        {{"-D", "@NODE@", "journal", "-r", "-f"}, 2, "", "--follow and --reverse exclude"},
        {{"-D", "@NODE@", "journal", "-p", "err"}, 2, "", "journal: unknown option -p"},
        {{"-D", "@NODE@", "log", "-p", "loud"}, 2, "", "--priority takes emerg"},
        {{"-D", "@NODE@", "ps", "-o", "yaml"}, 2, "", "ps: -o takes short or json: yaml"},
        {{"-D", "@NODE@", "ps", "-o", "json", "-a"}, 0, "", nullptr},
        {{"-D", "@NODE@", "top", "-n", "x"}, 2, "", "--iterations takes a count"},
        {{"-D", "@NODE@", "top", "-d", "-1"}, 2, "", "--delay takes seconds"},
        {{"-D", "@NODE@", "top", "-d", "1e9"}, 2, "", "--delay takes seconds"},
        {{"-D", "@NODE@", "status", "-n", "1"}, 2, "", "status: unknown option -n"},
        {{"-n", "@NODE@", "ps"}, 2, "", "unknown option -n"},
        {{"-D", "@NODE@", "log", "--pid=12x"}, 2, "", "--pid: not a pid: 12x"},
        {{"-D", "@NODE@", "events", "-f", "--until", "now"},
         2,
         "",
         "--follow and --until exclude each other"},
        {{"-D", "@NODE@", "journal", "extra"}, 2, "", "journal: expects 0 operands"},
        {{"-D", "@NODE@", "ps", "-f"}, 2, "", "ps: unknown option -f"},
        {{"-D", "@NODE@", "ps", "-a", "--json"}, 0, "", nullptr},
        {{"-D", "@NODE@", "top", "--all"}, 2, "", "top: unknown option --all"},
        {{"-D", "@NODE@", "status", "--once"}, 2, "", "status: unknown option --once"},
        {{"-D", "@NODE@", "metrics", "--write="}, 2, "", "metrics: --write needs a file"},
        {{"-D", "@NODE@", "metrics", "--write"}, 2, "", "--write needs a value: --write FILE"},
        {{"-D", "@NODE@", "cmd", "3", "0"}, 2, "", "cmd: command 3 shuts down all watching"},
        {{"-D", "@NODE@", "cmd", "3", "0", "--force"},
         1,
         "",
         "no monitor serves the command block"},
        {{"-D", "@NODE@", "run", "--force", "true"}, 2, "", "run: unknown option --force"},
    };
    for (const line_case& c : cases) {
        check_case(c, raw(c.words));
    }
}

TEST_F(qvxnode_line, run_exits_127_when_cmd_is_not_found_and_126_when_it_cannot_run) {
    std::string plain = in_dir("plain"), script = in_dir("script");
    write_file(plain, "no program\n");
    write_file(script, "echo from sh \"$1\"\n"); // no "#!": the shell's way is sh
    fs::permissions(script, fs::perms::owner_all);
    // The system's own words for why, after "cannot run PATH: ".
    auto reason = [](const char* linux_text) { return windows_build ? "" : linux_text; };
    const std::string no_file =
        std::string("cannot run /nonexistent/program: ") + reason("No such file or directory");
    const std::string denied = "cannot run " + plain + ": " + reason("Permission denied");
    const std::string directory = "cannot run " + dir + ": " + reason("Is a directory");
    std::vector<line_case> cases = {
        {{"-D", "@NODE@", "run", "--", "/nonexistent/program"}, 127, "", no_file.c_str()},
        {{"-D", "@NODE@", "run", "no-such-command-anywhere"},
         127,
         "",
         "run: no-such-command-anywhere: command not found"},
        // Windows: no program, whatever the file's name.
        {{"-D", "@NODE@", "run", "--", plain}, 126, "", denied.c_str()},
        {{"-D", "@NODE@", "run", dir}, 126, "", directory.c_str()},
    };
    std::string stem = print_words_program;
    if (windows_build) {
        // Windows hands no script without an extension to a shell; a program's name without
        // its .exe is found with it, as cmd finds it.
        stem.resize(stem.size() - 4);
        cases.push_back({{"-D", "@NODE@", "run", "--name", "SCRIPT.QVXNODE", stem, "x"},
                         0,
                         "x\n",
                         "waits for adoption"});
    } else {
        cases.push_back({{"-D", "@NODE@", "run", "--name", "SCRIPT.QVXNODE", script, "x"},
                         0,
                         "from sh x\n",
                         "waits for adoption"});
    }
    for (const line_case& c : cases) {
        check_case(c, raw(c.words));
    }
    std::vector<json_object> left = ps();
    ASSERT_EQ(left.size(), 1u) << "what cannot run is never registered";
    EXPECT_EQ(left[0]["name"].s, "SCRIPT.QVXNODE");
}

TEST_F(qvxnode_line, help_and_version_in_every_spelling_agree) {
    run_result version = raw({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("qvxnode [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
    for (const std::vector<std::string>& words : {std::vector<std::string>{"version"},
                                                  {"-D", "/nonexistent", "--version"},
                                                  {"ps", "--version"}}) {
        run_result r = raw(words);
        EXPECT_EQ(r.status, 0) << shown(words) << ": " << r.err;
        EXPECT_EQ(r.out, version.out) << shown(words);
    }

    run_result overview = raw({"--help"});
    EXPECT_EQ(overview.status, 0);
    EXPECT_EQ(overview.out.rfind("Usage: qvxnode ", 0), 0u);
    EXPECT_EQ(raw({"help"}).out, overview.out);
    EXPECT_EQ(raw({"-h"}).out, overview.out);

    // Every command that the overview lists has its own text, under every spelling.
    std::smatch m;
    std::string rest = overview.out.substr(overview.out.find("Commands:"));
    rest = rest.substr(0, rest.find("\n\n"));
    std::regex listed("\n  ([a-z]+)");
    int commands = 0;
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), listed);
         it != std::sregex_iterator(); ++it, ++commands) {
        std::string command = (*it)[1];
        run_result own = raw({"help", command});
        EXPECT_EQ(own.status, 0) << command;
        EXPECT_EQ(own.out.rfind("Usage: qvxnode " + command, 0), 0u) << own.out;
        EXPECT_EQ(raw({command, "--help"}).out, own.out) << command;
        EXPECT_EQ(raw({"-h", command}).out, own.out) << command;
        EXPECT_EQ(raw({command, "--bogus", "--help"}).status, 2) << command;
    }
    EXPECT_EQ(commands, 19);
}

TEST_F(qvxnode_line, every_usage_error_is_one_line_ending_in_a_hint_that_works) {
    const line_case cases[] = {
        {{}, 2, "", "no command"},
        {{"bogus"}, 2, "", "unknown command bogus"},
        {{"stauts"}, 2, "", "unknown command stauts; did you mean status?"},
        {{"jornal"}, 2, "", "unknown command jornal; did you mean journal?"},
        {{"help", "destory"}, 2, "", "unknown command destory; did you mean destroy?"},
        {{"help", "bogus"}, 2, "", "unknown command bogus"},
        {{"help", "ps", "log"}, 2, "", "help: expects 1 operand"},
        {{"--bogus"}, 2, "", "unknown option --bogus"},
        {{"ps", "--bogus=1"}, 2, "", "ps: unknown option --bogus"},
        {{"ps", "-x"}, 2, "", "ps: unknown option -x"},
        {{"ps", "--name=X"}, 2, "", "ps: unknown option --name"},
        {{"--name", "X", "ps"}, 2, "", "ps: unknown option --name"},
        {{"--json=yes", "ps"}, 2, "", "--json takes no value"},
        {{"ps", "--node"}, 2, "", "ps: --node needs a value"},
        {{"ps", "-D"}, 2, "", "ps: -D needs a value"},
        {{"--node=", "ps"}, 2, "", "ps: --node needs a directory"},
        {{"-D", "@NODE@", "cmd", "1"}, 2, "", "cmd: expects 2 operands"},
        {{"-D", "@NODE@", "run"}, 2, "", "run: no command to run"},
        {{"-D", "@NODE@", "run", "--name", "MUCH.TOO.LONG.NAME", "true"},
         2,
         "",
         "1 to 16 printable"},
        {{"-D", "@NODE@", "sdl", "add"}, 2, "", "sdl: expects 2 operands"},
    };
    const std::regex hint(".* \\(try (qvxnode( [a-z]+)? --help)\\)\n");
    for (const line_case& c : cases) {
        run_result r = raw(c.words);
        check_case(c, r);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.err, m, hint)) << shown(c.words) << ": " << r.err;
        // The hint names a command only when the line named one, and it can be run.
        std::istringstream hinted(m[1].str());
        std::vector<std::string> words;
        for (std::string w; hinted >> w;) {
            words.push_back(w);
        }
        words.erase(words.begin());
        EXPECT_EQ(raw(words).status, 0) << m[1];
    }
}

TEST_F(qvxnode_line, a_node_directory_that_another_user_may_write_is_refused) {
    write_file(in_dir("plain"), "no directory\n");
    std::vector<std::string> refused = {in_dir("plain")};
#ifdef _WIN32
    // Windows has no mode bits that this test could give a directory, and making one that
    // this user may not add files to needs an access list: only a file is refused here.
#else
    auto make = [&](const std::string& name, fs::perms mode) {
        std::string path = in_dir(name);
        EXPECT_TRUE(fs::create_directory(path));
        fs::permissions(path, mode);
        return path;
    };
    using p = fs::perms;
    refused.push_back(make("world", p::owner_all | p::others_all));
    refused.push_back(make("group", p::owner_all | p::group_write | p::group_exec));
    refused.push_back(make("sticky", p::all | p::sticky_bit));
    fs::create_directory_symlink(in_dir("world"), in_dir("link-to-world"));
    refused.push_back(in_dir("link-to-world"));
    if (geteuid() == 0) {
        std::string foreign = make("foreign", p::owner_all);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0) << std::strerror(errno);
        refused.push_back(foreign);
    }
#endif
    for (const std::string& path : refused) {
        for (const char* command : {"init", "status", "destroy"}) {
            const line_case by_option{{"--node", path, command}, 1, "", "refused as a node"};
            check_case(by_option, raw(by_option.words));
            const line_case by_env{{command}, 1, "", "refused as a node"};
            check_case(by_env, raw(by_env.words, &path));
        }
        if (fs::is_directory(path)) {
            EXPECT_TRUE(fs::is_empty(path)) << path << " got a file";
        }
    }
#ifndef _WIN32
    // A link to a directory of this user's own is refused as well, never followed; a link
    // above the node directory is followed, and the node is made in its real path.
    std::string own = make("own", p::owner_all);
    fs::create_directory_symlink(own, in_dir("link-to-own"));
    std::string refusal =
        "refused as a node directory: " + in_dir("link-to-own") + " is a symbolic link";
    const line_case linked{{"--node", in_dir("link-to-own"), "init"}, 1, "", refusal.c_str()};
    check_case(linked, raw(linked.words));
    EXPECT_TRUE(fs::is_empty(own));
    const line_case below{{"--node", in_dir("link-to-own") + "/node", "init"}, 0, nullptr, nullptr};
    check_case(below, raw(below.words));
    EXPECT_TRUE(fs::exists(own + "/node/segment"));
#endif
}

TEST_F(qvxnode_line, destroy_removes_the_node_files_and_the_directory_only_when_init_made_it) {
    // The fixture's node: init made its directory.
    ASSERT_EQ(tool({"destroy"}).status, 0);
    EXPECT_FALSE(fs::exists(node_dir));

    // A directory that was there before init stays, with the user's file in it.
    std::string mine = in_dir("mine");
    ASSERT_TRUE(fs::create_directory(mine));
    fs::permissions(mine, fs::perms::owner_all);
    write_file(mine + "/notes", "mine\n");
    ASSERT_EQ(raw({"--node", mine, "init"}).status, 0);
    ASSERT_EQ(raw({"--node", mine, "sdl", "add", "A.QVXNODE"}).status, 0);
    const line_case kept{{"--node", mine, "destroy"}, 0, "", nullptr};
    check_case(kept, raw(kept.words));
    std::vector<std::string> left;
    for (const fs::directory_entry& e : fs::directory_iterator(mine)) {
        left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"notes"});
    EXPECT_EQ(contents(mine + "/notes"), "mine\n");

    // Nor does an empty directory of the user's go.
    fs::remove(mine + "/notes");
    ASSERT_EQ(raw({"--node", mine, "init"}).status, 0);
    ASSERT_EQ(raw({"--node", mine, "destroy"}).status, 0);
    EXPECT_TRUE(fs::is_directory(mine));
    EXPECT_TRUE(fs::is_empty(mine));

    // A directory that init made keeps a file someone put there, and says so.
    std::string made = in_dir("made");
    ASSERT_EQ(raw({"--node", made, "init"}).status, 0);
    write_file(made + "/later", "later\n");
    const line_case crowded{{"--node", made, "destroy"}, 0, nullptr, nullptr};
    run_result r = raw(crowded.words);
    check_case(crowded, r);
    EXPECT_EQ(r.out, made + " holds other files: left in place\n");
    EXPECT_EQ(contents(made + "/later"), "later\n");
    EXPECT_FALSE(fs::exists(made + "/segment"));

    // init takes no file of a node's name that it did not make, so destroy never removes one.
    std::string journal_there = in_dir("journal-there");
    ASSERT_TRUE(fs::create_directory(journal_there));
    fs::permissions(journal_there, fs::perms::owner_all);
    write_file(journal_there + "/journal", "the user's own\n");
    const line_case taken{{"--node", journal_there, "init"}, 1, "", "holds a file journal"};
    check_case(taken, raw(taken.words));
    EXPECT_FALSE(fs::exists(journal_there + "/segment"));
    EXPECT_EQ(contents(journal_there + "/journal"), "the user's own\n");

    const line_case none{{"--node", mine, "destroy"}, 1, "", "no node in"};
    check_case(none, raw(none.words));
}

} // namespace
