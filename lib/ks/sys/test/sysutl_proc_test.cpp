/*
 * Starts real child processes, mostly small shell scripts, and checks what comes back: the exit
 * status or -1 as the result, an error code, listener events, messages, and files the child wrote.
 * Programs are given as an argument vector, as a command line, through the command interpreter, or
 * as an editor run before an apply callback. Capturing messages also switches the launcher to GUI
 * mode, where child output passes through the message layer instead of the inherited descriptors.
 * Many tests change state of the whole process, such as the environment, working directory,
 * signals and descriptors 0 to 2, and shell information is kept once computed, so order within a
 * process matters.
 */
#include "lib/ks/sys/sysutl_proc.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/ks/msg/imsg_list.h"
#include "lib/ks/file/test/fileutl_util.h"
#include "testing/message_capture.h"

using fileutl_testing::present;
using fileutl_testing::read_file;
using fileutl_testing::TempDir;
using fileutl_testing::write_file;
using orvel_testing::MessageCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// An argument vector of literal words.
struct Argv {
    // The pointers refer to the strings in store, so they are taken only after store is complete.
    // Adding a word later, or copying the object, would leave ptrs pointing at strings that belong
    // elsewhere.
    explicit Argv(std::vector<std::string> words) : store(std::move(words)) {
        for (auto& s : store) ptrs.push_back(s.data());
        // The exec family finds the end of the vector by this null pointer.
        ptrs.push_back(nullptr);
    }
    char* const* get() const { return ptrs.data(); }
    std::vector<std::string> store;
    std::vector<char*> ptrs;
};

// Runs the script with /bin/sh in argument-vector form. The path names the file to start, while
// "sh" is only what the child sees as its own name.
int run_sh(const std::string& script, int* error) {
    Argv argv({"sh", "-c", script});
    return sysutl_invoke_general_redirect(1, "/bin/sh", argv.get(), error);
}

void make_script(const std::string& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    // A failed ASSERT leaves this helper but not the calling test, which would go on with a script
    // that cannot be executed.
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// The process's standard descriptors point at files for the life of the
// object, then come back.
class StdRedirect {
public:
    StdRedirect(const std::string& in, const std::string& out, const std::string& err) {
        // Text still buffered belongs to the old targets, so it has to be written out before the
        // descriptors change.
        fflush(stdout);
        fflush(stderr);
        const std::string* paths[3] = {&in, &out, &err};
        for (int fd = 0; fd < 3; ++fd) {
            // The duplicate keeps the original target open while the number itself points at a
            // file; the destructor needs it to switch back.
            saved_[fd] = dup(fd);
            int f = open(paths[fd]->c_str(), fd == 0 ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC), 0600);
            dup2(f, fd);
            // After dup2 the standard number refers to the file on its own, so the extra
            // descriptor can go.
            close(f);
        }
    }
    ~StdRedirect() {
        // Flushed first so that anything this process printed during the redirection lands in the
        // files and not on the restored descriptors.
        fflush(stdout);
        fflush(stderr);
        for (int fd = 0; fd < 3; ++fd) {
            dup2(saved_[fd], fd);
            close(saved_[fd]);
        }
    }

private:
    int saved_[3];
};

// Records the listener's events.
struct Events {
    std::mutex mu;
    std::vector<int> events;
    std::vector<int> codes;
    static void record(int event, void* user, int code) {
        auto* self = static_cast<Events*>(user);
        // Events may arrive on a thread other than the test's. Both vectors grow under one lock,
        // so equal indexes belong to the same event. The tests read them without the lock, once
        // the call has returned.
        std::lock_guard<std::mutex> lock(self->mu);
        self->events.push_back(event);
        self->codes.push_back(code);
    }
};

}  // namespace

// ---- Argument-vector form ---------------------------------------------------------------

TEST(SysutlProc, ReturnsTheChildsExitStatus) {
    // Starts at -1 to show that a successful run writes 0. The child's status arrives only as the
    // return value, so exit 3 gives 3 with error 0.
    int error = -1;
    EXPECT_EQ(run_sh("exit 3", &error), 3);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(run_sh("exit 0", &error), 0);
    // A program named without a directory is found along PATH.
    Argv argv({"sh", "-c", "exit 4"});
    EXPECT_EQ(sysutl_invokev_redirect("sh", argv.get(), &error), 4);
    EXPECT_EQ(error, 0);
}

TEST(SysutlProc, MissingProgramGivesMinusOneAndTheMessage) {
    MessageCapture capture;
    Argv argv({"prog", "arg one"});
    int error = 0;
    errno = 0;
    EXPECT_EQ(sysutl_invoke_general_redirect(1, "/nonexistent/prog", argv.get(), &error), -1);
    // The caller gets the general ENOEXEC, in errno as well, and the actual cause appears only in
    // the message text. The message is built from the argument vector, so it shows "prog" and not
    // the path, and it quotes the argument that contains a blank.
    EXPECT_EQ(error, ENOEXEC);
    EXPECT_EQ(errno, ENOEXEC);
    EXPECT_THAT(capture.text(), HasSubstr("Can't exec \"prog \"arg one\"\": No such file or directory\n"));
}

TEST(SysutlProc, BareNameIsNotTakenFromTheCurrentDirectory) {
    TempDir dir;
    make_script(dir / "planted", "exit 9\n");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // With no usable directory in PATH, the planted script could be found only by searching the
    // current directory.
    setenv("PATH", "/nonexistent", 1);
    MessageCapture capture;
    Argv argv({"planted"});
    int error = 0;
    EXPECT_EQ(sysutl_invoke_general_redirect(1, "planted", argv.get(), &error), -1);
    EXPECT_THAT(capture.text(), HasSubstr("Can't exec \"planted\": No such file or directory"));
    // A name with a slash is a path and skips the search, so the same file now runs and gives its
    // status 9.
    EXPECT_EQ(sysutl_invoke_general_redirect(1, "./planted", argv.get(), &error), 9);
    // Goes back before the temporary directory is removed at the end of the test, so that the
    // process is not left in a deleted directory.
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(SysutlProc, ChildUsesTheRedirectedStandardHandles) {
    TempDir dir;
    write_file(dir / "in", "hello\n");
    int error = -1;
    int status = 0;
    {
        // The block ends before the checks, so failure reports reach the real output and the files
        // are complete when read.
        StdRedirect redirect(dir / "in", dir / "out", dir / "err");
        status = run_sh("read line; echo \"out:$line\"; echo \"err:$line\" >&2; exit 7", &error);
    }
    EXPECT_EQ(status, 7);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(read_file(dir / "out"), "out:hello\n");
    EXPECT_EQ(read_file(dir / "err"), "err:hello\n");
}

TEST(SysutlProc, OtherDescriptorsAreNotInherited) {
    TempDir dir;
    int fd = open((dir / "kept").c_str(), O_WRONLY | O_CREAT, 0600);  // no close-on-exec
    // Descriptors 0 to 2 are handed to the child on purpose, so the probe has to use a higher one.
    ASSERT_GE(fd, 3);
    int error = 0;
    // The child looks for the number among its own open descriptors and exits 1 if it is there, so
    // 0 means that it was closed, although the parent opened it without close-on-exec.
    std::string probe = "test -e /proc/self/fd/" + std::to_string(fd) + " && exit 1; exit 0";
    EXPECT_EQ(run_sh(probe, &error), 0);
    close(fd);
}

TEST(SysutlProc, ChildGetsDefaultSignalsAndAnEmptyMask) {
    sigset_t block, old;
    // A blocked SIGTERM and an ignored SIGPIPE both survive exec. If the launcher did not reset
    // them, each script would outlive its own kill and exit 0.
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    struct sigaction ign {
    }, prev{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &prev);
    int error = 0;
    // A child ended by a signal is reported the way a shell does it, as 128 plus the number:
    // SIGTERM is 15, which gives 143, and SIGPIPE is 13, which gives 141.
    EXPECT_EQ(run_sh("kill -TERM $$; exit 0", &error), 128 + SIGTERM);
    EXPECT_EQ(run_sh("kill -PIPE $$; exit 0", &error), 128 + SIGPIPE);
    sigaction(SIGPIPE, &prev, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// ---- Command-line form ------------------------------------------------------------------

TEST(SysutlProcLine, QuotedProgramWithABlank) {
    TempDir dir;
    fileutl_testing::make_dir(dir / "my tools");
    std::string prog = dir / "my tools/prog";
    // The script writes each argument on its own line into a file beside itself, so the test sees
    // exactly how the line was split.
    make_script(prog, "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\nexit 2\n");
    int error = -1;
    // The quotes keep the blank inside "my tools" from splitting the program path. The blanks
    // around the line must not turn into empty arguments, so "-v" is the only one recorded.
    std::string line = "   \"" + prog + "\" -v   ";
    EXPECT_EQ(sysutl_system_redirect(line.c_str(), &error), 2);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(read_file(dir / "my tools/args"), "-v\n");
}

TEST(SysutlProcLine, EnvironmentReferencesStayWithinTheirArgument) {
    TempDir dir;
    std::string prog = dir / "prog";
    make_script(prog, "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n");
    // The value holds a blank and a semicolon, which would split the argument or end the command
    // if the line were divided after expansion or passed to a shell.
    setenv("ORVEL_PROC_TEST_VALUE", "a b;c", 1);
    unsetenv("ORVEL_PROC_TEST_UNSET");
    int error = -1;
    // Four references must give exactly four arguments. The braces mark where the name ends, so x
    // is appended to the value, while an unset variable and $5 stay as written.
    std::string line = prog + " $ORVEL_PROC_TEST_VALUE ${ORVEL_PROC_TEST_VALUE}x $ORVEL_PROC_TEST_UNSET $5";
    EXPECT_EQ(sysutl_system_redirect(line.c_str(), &error), 0);
    EXPECT_EQ(read_file(dir / "args"), "a b;c\na b;cx\n$ORVEL_PROC_TEST_UNSET\n$5\n");
}

TEST(SysutlProcLine, BadLinesDoNotStart) {
    MessageCapture capture;
    int error = 0;
    // A line that cannot be split is rejected before anything starts. Two messages result, one
    // with the reason and one that repeats the line.
    EXPECT_EQ(sysutl_system_redirect("\"unterminated", &error), -1);
    EXPECT_EQ(error, ENOEXEC);
    EXPECT_THAT(capture.text(), HasSubstr("unterminated quoted string"));
    EXPECT_THAT(capture.text(), HasSubstr("Can't exec \"\"unterminated\""));
    // A line of blanks names no program and is a failed start too.
    EXPECT_EQ(sysutl_system_redirect("   ", &error), -1);
}

// ---- Listener -------------------------------------------------------------------------------

TEST(SysutlProcListener, StartRunningAndEndEvents) {
    Events ev;
    // The last field is the interval of the running events. The child sleeps 0.3 seconds, which
    // must leave time for at least two of them: four events less the start and the end.
    sysutl_listener_t listener{Events::record, &ev, 20};
    Argv argv({"sh", "-c", "sleep 0.3; exit 5"});
    int error = -1;
    EXPECT_EQ(sysutl_invoke_general_redirect_with_listener(1, "/bin/sh", argv.get(), &listener, &error), 5);
    ASSERT_GE(ev.events.size(), 4u);
    EXPECT_EQ(ev.events.front(), SYSUTL_LISTENER_START);
    EXPECT_EQ(ev.events.back(), SYSUTL_LISTENER_END);
    // The end event carries the start error, not the exit status: it is 0 here although the child
    // exits with 5.
    EXPECT_EQ(ev.codes.back(), 0);
    // Skips the first and last events, which were checked above. Writing i + 1 < size avoids
    // subtracting from an unsigned size.
    for (size_t i = 1; i + 1 < ev.events.size(); ++i) EXPECT_EQ(ev.events[i], SYSUTL_LISTENER_RUNNING);
}

TEST(SysutlProcListener, FailedStartEndsWithTheSystemError) {
    MessageCapture capture;
    Events ev;
    sysutl_listener_t listener{Events::record, &ev, 1000};
    int error = 0;
    EXPECT_EQ(sysutl_system_redirect_with_listener("/nonexistent/prog", &listener, &error), -1);
    EXPECT_THAT(ev.events, ElementsAre(SYSUTL_LISTENER_START, SYSUTL_LISTENER_END));
    // The listener is told the underlying system error, here ENOENT, where the error argument in
    // the missing-program test holds the general ENOEXEC. A failed start still gives a matching
    // start and end pair.
    EXPECT_EQ(ev.codes.back(), ENOENT);
}

TEST(SysutlProcListener, NoRunningEventsWithoutAnInterval) {
    Events ev;
    // An interval of 0 turns the running events off, even though the child stays alive for a
    // while.
    sysutl_listener_t listener{Events::record, &ev, 0};
    int error = -1;
    EXPECT_EQ(sysutl_system_redirect_with_listener("/bin/sh -c 'sleep 0.05'", &listener, &error), 0);
    EXPECT_THAT(ev.events, ElementsAre(SYSUTL_LISTENER_START, SYSUTL_LISTENER_END));
}

// ---- GUI mode ---------------------------------------------------------------------------------

TEST(SysutlProcGui, OutputIsPrintedThroughTheMessageLayer) {
    MessageCapture capture;  // the kind-0 output is redirected: GUI mode
    ASSERT_NE(imsg_in_gui(), 0);
    Events ev;
    sysutl_listener_t listener{Events::record, &ev, 10};
    int error = -1;
    // The child mixes both output streams and ends without a line end. The captured text must hold
    // them in the order written, with a line end added after "tail".
    Argv argv({"sh", "-c", "printf 'one\\ntwo\\n'; sleep 0.1; printf 'err\\n' >&2; printf tail; exit 6"});
    EXPECT_EQ(sysutl_invoke_general_redirect_with_listener(1, "/bin/sh", argv.get(), &listener, &error), 6);
    EXPECT_EQ(capture.text(), "one\ntwo\nerr\ntail\n");
    EXPECT_EQ(ev.events.front(), SYSUTL_LISTENER_START);
    EXPECT_EQ(ev.events.back(), SYSUTL_LISTENER_END);
}

TEST(SysutlProcGui, OutputLeftByAChildThatEndsIsNotLost) {
    MessageCapture capture;
    int error = -1;
    // The child exits right after writing, so part of its output may still be waiting when its end
    // is noticed. Counting the letters keeps the check independent of how the long line is divided
    // on its way through the message layer.
    std::string big(10000, 'x');
    EXPECT_EQ(run_sh("printf '%s\\n' " + big, &error), 0);
    std::string text = capture.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 10000);
}

TEST(SysutlProcWeb, ChildReadsNoInputThroughTheWebInterface) {
    setenv("ORVEL_WEB_GUI", "1", 1);
    unsetenv("TORV_DRAVO_PERLIO_PATCH");
    TempDir dir;
    write_file(dir / "in", "data\n");
    int status = -1;
    int error = 0;
    {
        StdRedirect redirect(dir / "in", dir / "out", dir / "err");
        // Input is waiting in the file, so read would succeed and the script exit 1 if the child
        // received it. Status 0 therefore shows that it met the end of input at once.
        status = run_sh("if read x; then exit 1; fi; exit 0", &error);
    }
    EXPECT_EQ(status, 0);
}

TEST(SysutlProcWeb, PerlioPatchKeepsTheInput) {
    setenv("ORVEL_WEB_GUI", "1", 1);
    // With this variable set as well, the child keeps the standard input: read gets "data" and the
    // same script exits 1.
    setenv("TORV_DRAVO_PERLIO_PATCH", "1", 1);
    TempDir dir;
    write_file(dir / "in", "data\n");
    int status = -1;
    int error = 0;
    {
        StdRedirect redirect(dir / "in", dir / "out", dir / "err");
        status = run_sh("if read x; then exit 1; fi; exit 0", &error);
    }
    EXPECT_EQ(status, 1);
}

TEST(SysutlProc, StartsFromManyThreads) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // Each thread expects its own status, 10 to 15, so a call that picked up another thread's
        // child would be noticed. The index is captured by value because the loop changes it while
        // threads run, and mismatches go into an atomic counter that is checked after the joins.
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 3; ++i) {
                int error = -1;
                if (run_sh("exit " + std::to_string(10 + t), &error) != 10 + t || error != 0) wrong++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- Command interpreter ---------------------------------------------------------------------

TEST(SysutlShell, RunsThroughTheInterpreter) {
    EXPECT_EQ(sysutl_system_no_window("exit 5"), 5);
    // The pipe needs a command interpreter. The status of a pipeline is that of its last command,
    // so 0 means grep found the letter.
    EXPECT_EQ(sysutl_system_no_window("echo abc | grep -q b"), 0);
    TempDir dir;
    std::string marker = dir / "marker";
    // Returns 0 once the command has started, without its exit status, so the marker file is the
    // only sign that it ran to the end.
    ASSERT_EQ(sysutl_invoke_no_window_no_wait(("sleep 0.05; touch " + marker).c_str()), 0);
    // Polls up to a deadline instead of sleeping a fixed time: a fast machine finishes early and a
    // loaded one gets up to 20 seconds. The steady clock is not affected by changes to the system
    // time.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!present(marker) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(present(marker));
}

TEST(SysutlShell, ShellInfoFromShellVariable) {
    // Has to be set before the first call that reads it, because the answer is then kept: the
    // change to /bin/other further down has no effect.
    setenv("SHELL", "/bin/bash", 1);
    const char* path = nullptr;
    const char* name = nullptr;
    const char* option = nullptr;
    EXPECT_EQ(sysutl_get_shell_info(&path, &name, &option, 0), 0);
    EXPECT_STREQ(path, "/bin/bash");
    EXPECT_STREQ(name, "bash");
    EXPECT_STREQ(option, "-c");
    // Ignoring the variable has an answer of its own.
    EXPECT_EQ(sysutl_get_shell_info(&path, &name, nullptr, 1), 0);
    EXPECT_STREQ(path, "/bin/sh");
    EXPECT_STREQ(name, "sh");
    setenv("SHELL", "/bin/other", 1);
    EXPECT_EQ(sysutl_get_shell_info(&path, nullptr, nullptr, 0), 0);
    EXPECT_STREQ(path, "/bin/bash");  // kept for the process
}

TEST(SysutlShell, ShellInfoDefaultAndFallback) {
    std::string long_shell(2000, 'x');
    setenv("SHELL", long_shell.c_str(), 1);
    const char* path = nullptr;
    // A value of 2000 characters is not accepted: the call reports 1 and falls back to /bin/sh.
    // The fallback is then kept, so the same question asked again gives 0 with the same path.
    EXPECT_EQ(sysutl_get_shell_info(&path, nullptr, nullptr, 0), 1);
    EXPECT_STREQ(path, "/bin/sh");
    EXPECT_EQ(sysutl_get_shell_info(&path, nullptr, nullptr, 0), 0);
    unsetenv("SHELL");
    EXPECT_EQ(sysutl_get_shell_info(&path, nullptr, nullptr, 1), 0);
    EXPECT_STREQ(path, "/bin/sh");
}

// ---- Editing ------------------------------------------------------------------------------------

namespace {

struct ApplyLog {
    std::vector<std::string> paths;
    std::vector<int> results;  // returned in turn; 0 after the last
    // Static so that it can serve as a plain callback, with the log coming back through the user
    // pointer. The path is stored first, so n counts calls from 1: with results {5, 0} the first
    // call returns 5, the second 0, and later ones 0 as well.
    static int apply(void* user, const char* path) {
        auto* self = static_cast<ApplyLog*>(user);
        self->paths.emplace_back(path);
        size_t n = self->paths.size();
        return n <= self->results.size() ? self->results[n - 1] : 0;
    }
};

class SysutlEdit : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared so that EDITOR decides which program runs; a value inherited from the
        // developer's environment could start a real editor.
        unsetenv("WINEDITOR");
        unsetenv("VISUAL");
        // In the script below, the empty loop leaves the last argument in its variable, and that
        // is the file to edit. The exit status comes from EDIT_STATUS, or is 0 where that is
        // unset.
        editor_ = dir_ / "editor";
        // Records its arguments, one per line, and appends to the file edited.
        make_script(editor_, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" + (dir_ / "calls") +
                                 "\"\nfor last; do :; done\necho edited >> \"$last\"\nexit ${EDIT_STATUS:-0}\n");
        // The option shows that the editor setting is divided into words, with the file path added
        // after them.
        setenv("EDITOR", (editor_ + " --wait").c_str(), 1);
    }
    TempDir dir_;
    std::string editor_;
};

}  // namespace

TEST_F(SysutlEdit, FilePathIsOneArgumentOfTheEditor) {
    // If the command went through a shell, this name would split at the blank and the part after
    // the semicolon would run as a command of its own.
    std::string path = dir_ / "a b;touch pwned";
    write_file(path, "start\n");
    ApplyLog log;
    EXPECT_EQ(sysutl_edit_and_apply_until_ok(path.c_str(), "test", nullptr, 4, nullptr, 4, &log, ApplyLog::apply), 0);
    EXPECT_EQ(read_file(dir_ / "calls"), "--wait\n" + path + "\n");
    EXPECT_EQ(read_file(path), "start\nedited\n");
    // The command in the name uses a relative path, so its file would appear in the current
    // directory; the check on the next line looks there, and this one in the file's directory.
    EXPECT_FALSE(present(dir_ / "pwned"));
    EXPECT_FALSE(present("pwned"));
    EXPECT_THAT(log.paths, ElementsAre(path));
}

TEST_F(SysutlEdit, RefusalWithoutRetryReturnsTheResult) {
    std::string path = dir_ / "f";
    write_file(path, "");
    ApplyLog log;
    log.results = {7};
    // Without a retry question a refusal by the callback ends the loop, and its value 7 becomes
    // the result.
    EXPECT_EQ(sysutl_edit_and_apply_until_ok(path.c_str(), "test", nullptr, 4, nullptr, 4, &log, ApplyLog::apply), 7);
}

TEST_F(SysutlEdit, ConfirmAndRetryQuestions) {
    std::string path = dir_ / "f";
    write_file(path, "");
    // Standard input answers no to the first confirmation; then yes, apply
    // fails, yes to the retry, and the input ends: the confirmation's
    // default (yes) applies again, which succeeds.
    std::string answers = dir_ / "answers";
    write_file(answers, "no\nyes\nyes\n");
    // The questions read stdin, so the answers have to replace it. Both calls below share the one
    // stream: the first uses up "no" and the second goes on from there.
    ASSERT_NE(freopen(answers.c_str(), "r", stdin), nullptr);
    ApplyLog log;
    log.results = {5, 0};
    testing::internal::CaptureStderr();
    // Declining the confirmation gives 1 and the callback does not run, which leaves its planned
    // results for the second call.
    EXPECT_EQ(sysutl_edit_and_apply_until_ok(path.c_str(), "test", "Apply?", 4, nullptr, 4, &log, ApplyLog::apply), 1);
    EXPECT_TRUE(log.paths.empty());
    // The first apply returns 5 and the retry is accepted, then the second returns 0. That makes
    // two recorded paths and a final result of 0.
    EXPECT_EQ(sysutl_edit_and_apply_until_ok(path.c_str(), "test", "Apply?", 4, "Again?", 4, &log, ApplyLog::apply), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.paths.size(), 2u);
    EXPECT_THAT(err, HasSubstr("Apply? [yes] "));
    EXPECT_THAT(err, HasSubstr("Again? [yes] "));
}

TEST_F(SysutlEdit, EditorStatusAndMissingEditor) {
    MessageCapture capture;
    std::string path = dir_ / "f";
    write_file(path, "");
    setenv("EDIT_STATUS", "3", 1);
    ApplyLog log;
    // An editor that exits with 3 is only reported. The edited file is applied all the same, and
    // the callback's 0 is the result.
    EXPECT_EQ(sysutl_edit_and_apply_until_ok(path.c_str(), "test", nullptr, 4, nullptr, 4, &log, ApplyLog::apply), 0);
    EXPECT_THAT(capture.text(), HasSubstr("Running editor \"" + editor_ + " --wait\" resulted in exit status: 3.\n"));
    capture.clear();
    // VISUAL is preferred to EDITOR. An editor that cannot be started gives 1 and no apply, so the
    // log still has the single entry from the first run.
    setenv("VISUAL", "/nonexistent/editor", 1);
    EXPECT_EQ(sysutl_edit_and_apply_until_ok(path.c_str(), "test", nullptr, 4, nullptr, 4, &log, ApplyLog::apply), 1);
    EXPECT_THAT(capture.text(), HasSubstr("Can't exec \"/nonexistent/editor \"" + path + "\"\": No such file"));
    EXPECT_EQ(log.paths.size(), 1u);
}

TEST_F(SysutlEdit, ContentFromAMessageList) {
    imsg_list_t list;
    imsg_list_create(&list);
    // The list's text becomes the content of a temporary file, which the editor and the callback
    // then both receive. The script is rewritten under the same path, so the EDITOR value from the
    // fixture still fits.
    imsg_list_add_str(&list, "line one\n");
    // The editor keeps a copy of what it was given.
    make_script(editor_, "for last; do :; done\ncp \"$last\" \"" + (dir_ / "copy") + "\"\nprintf '%s' \"$last\" > \"" +
                             (dir_ / "name") + "\"\n");
    ApplyLog log;
    EXPECT_EQ(
        sysutl_edit_content_from_imsg_list_and_apply_until_ok(&list, "test", nullptr, nullptr, &log, ApplyLog::apply),
        0);
    EXPECT_EQ(read_file(dir_ / "copy"), "line one\n");
    // The test learns the temporary name from the editor's note and expects the callback to have
    // had the same one. The content is checked through the copy because the file itself is gone by
    // now.
    std::string temp = read_file(dir_ / "name");
    EXPECT_THAT(log.paths, ElementsAre(temp));
    EXPECT_FALSE(present(temp));  // removed afterwards
    imsg_list_destroy(&list);
}
