// The instance lock against a holder in another process (tests/live/fake_holder.py).

#include "quovix/live/instance_lock.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live/session_test_support.hpp"
#include "quovix/config/config.hpp"
#include "quovix/config/treasury_settings.hpp"
#include "quovix/live/control_socket.hpp"
#include "quovix/live/kill_state.hpp"
#include "quovix/live/session_signals.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"

namespace quovix::live {
namespace {

using quovix::test::drain_log;
using test::read_text;
using test::TempDir;
using test::write_text;

// The holder; killed (if still running) when the test ends.
struct Holder {
  // Held by pointer because the child can only be started once the full argument list has been
  // built in the constructor body.
  std::unique_ptr<quovix::test::Child> child;
  // Stays 0 when no ready line came. The tests that signal the holder assert it is above 0 first,
  // since kill() with pid 0 would signal the test's own process group.
  pid_t pid = 0;

  // Starts the holder and blocks until it has printed its first line, so a test that goes on from
  // here meets a lock that is already held. The extra options set how the holder replies and when
  // it lets go.
  Holder(const std::string& lock, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/usr/bin/python3", QUOVIX_FAKE_HOLDER, "--lock", lock};
    argv.insert(argv.end(), options.begin(), options.end());
    child = std::make_unique<quovix::test::Child>(argv);
    // A limit on waiting for the line, not a speed bound: Python's start-up alone took over
    // 5 s beside busy CPUs. A quiet machine has it in well under a second.
    const bool ready = child->wait_stdout(
        [](const std::string& out) { return out.find('\n') != std::string::npos; }, 20000);
    EXPECT_TRUE(ready) << child->err();
    // "ready " is six characters, so "ready 4242\n" leaves "4242\n", and stoi stops at the
    // newline.
    if (ready && child->out().starts_with("ready ")) pid = std::stoi(child->out().substr(6));
  }
  // The wait after the kill matters where a test runs several holders on one path: the lock goes
  // with the process, and the next holder needs it free.
  ~Holder() {
    child->signal(SIGKILL);
    child->wait(5000);
  }
};

// Operator messages go to a temporary file read back as text.
struct ErrText {
  // tmpfile() gives a file that is removed when closed, so the destructor's fclose is the whole
  // clean-up.
  std::FILE* f = std::tmpfile();
  ~ErrText() { std::fclose(f); }
  // Returns all that was written so far and can be called again, as each call rewinds first.
  // Reading to the end also puts the position back where later messages are appended.
  std::string text() const {
    // The writer uses the same buffered stream, so its pending bytes must be flushed before the
    // position moves.
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[512];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
};

// Members are set up in declaration order, and both paths are built from dir, so dir must stay
// first. It is then also destroyed last, after the lock and the message file.
struct LockFixture : ::testing::Test {
  TempDir dir;
  std::string lock_path = dir.file("runs/eng.lock");
  std::string ctl_path = dir.file("runs/eng.ctl");
  InstanceLock lock;
  ErrText err;

  // The stale lock file and the bound control socket need their directory to exist already.
  void SetUp() override { std::filesystem::create_directories(dir.file("runs")); }
  // Releasing writes a log line, so the log is drained after it; the other way round the line
  // would show up in the next test's log. The release also runs on locks that were refused or
  // already given back.
  void TearDown() override {
    release_instance_lock(lock);
    drain_log();
  }
  // The context points at the fixture's own lock and message file, so it must not outlive the
  // test. Tests change single fields of the returned copy, such as the path or the handoff limit.
  LockWaitContext context(bool standby, bool takeover) {
    LockWaitContext c;
    c.lock = &lock;
    c.path = lock_path;
    c.program = "quovix-live";
    c.standby = standby;
    c.takeover = takeover;
    c.control_path = ctl_path;
    c.handoff_timeout_ms = 2000;
    // A holder that keeps silent costs a test this long, and the number appears in the expected
    // message.
    c.reply_timeout_ms = 1000;
    c.probe_timeout_ms = 200;
    // Left off so that a wait does not replace the test program's signal actions;
    // SignalEndsAColdWait turns it on.
    c.install_signals = false;
    c.err = err.f;
    return c;
  }
  // The whole content of a lock file while this process holds it.
  std::string our_pid_line() const { return std::to_string(::getpid()) + "\n"; }
};

TEST(InstanceLockPath, DefaultBesideTheJournals) {
  EngineConfig e;
  e.journal_dir = "/j";
  e.name = "mm";
  EXPECT_EQ(instance_lock_path(e), "/j/mm.lock");
  // A configured lock file replaces the directory and the name together, so neither "/j" nor "mm"
  // is left in the result.
  e.lock_file = "/x/y.lock";
  EXPECT_EQ(instance_lock_path(e), "/x/y.lock");
}

// A result of 0 stands for no usable pid, whether the file is missing, empty or badly formed.
TEST(InstanceLockPid, ReadsTheLeadingNumber) {
  TempDir dir;
  struct Case {
    const char* content;
    uint32_t pid;
  };
  // Parsing starts at the first byte and stops at the first non-digit: "77x" gives 77, but " 5"
  // gives 0 because of the space. 4294967295 is the largest 32-bit value and is kept, while one
  // more gives 0. The long run of zeros before the 9 gives 0 as well, not 9.
  const Case cases[] = {{"123\n", 123},       {"4294967295\n", 4294967295u},
                        {"4294967296\n", 0},  {"abc", 0},
                        {"", 0},              {"77x", 77},
                        {" 5\n", 0},          {"000000000000000000000009", 0}};
  for (const Case& c : cases) {
    write_text(dir.file("l"), c.content);
    EXPECT_EQ(read_lock_holder_pid(dir.file("l")), c.pid) << '"' << c.content << '"';
  }
  EXPECT_EQ(read_lock_holder_pid(dir.file("missing")), 0u);
}

TEST_F(LockFixture, TakeWriteOursReleaseEmpties) {
  // Longer than our own pid line, so a write that did not cut the file first would leave a tail
  // for the last check to find.
  write_text(lock_path, "99999999\nstale\n");
  const std::string deep = dir.file("a/b/c.lock");
  std::string error;
  // Neither a nor a/b exists yet; taking the lock creates them.
  ASSERT_EQ(lock_file(lock, deep, error), 0) << error;
  EXPECT_EQ(read_text(deep), our_pid_line());
  const int fd = lock.descriptor;
  // Taking a lock this object already holds succeeds without opening the file again, hence the
  // same descriptor.
  EXPECT_EQ(lock_file(lock, deep, error), 0);
  EXPECT_EQ(lock.descriptor, fd);

  // Another open file description conflicts even inside this process.
  InstanceLock other;
  // Result 1 means held elsewhere, as opposed to 2 for a file that cannot be opened. The refused
  // object keeps no descriptor.
  EXPECT_EQ(lock_file(other, deep, error), 1);
  EXPECT_EQ(other.descriptor, -1);

  // The file stays in place but is emptied, so a pid read from it gives 0 instead of a process
  // that has let go.
  release_instance_lock(lock);
  EXPECT_EQ(lock.descriptor, -1);
  EXPECT_TRUE(std::filesystem::exists(deep));
  EXPECT_EQ(read_text(deep), "");
  EXPECT_NE(drain_log().find("instance lock " + deep + " released"), std::string::npos);
  // The object refused above now succeeds, which shows that the release gave up the lock itself
  // and not just the text.
  ASSERT_EQ(lock_file(other, deep, error), 0);
  release_instance_lock(other);

  // A stale pid is overwritten whole.
  ASSERT_EQ(lock_file(lock, lock_path, error), 0);
  EXPECT_EQ(read_text(lock_path), our_pid_line());
}

// The parent of the lock path is a regular file, so neither a directory nor the lock can be made
// there. lock_file reports this as 2 with a bare text; take_instance_lock turns it into exit code
// 3 and adds the program name and a newline.
TEST_F(LockFixture, PathUnderAFileIsExitThree) {
  write_text(dir.file("plain"), "x");
  const std::string bad = dir.file("plain/eng.lock");
  std::string error;
  EXPECT_EQ(lock_file(lock, bad, error), 2);
  EXPECT_EQ(error, "cannot open the instance lock " + bad + ": Not a directory");
  LockWaitContext c = context(false, false);
  c.path = bad;
  EXPECT_EQ(take_instance_lock(c), 3);
  EXPECT_EQ(err.text(), "quovix-live: cannot open the instance lock " + bad + ": Not a directory\n");
}

TEST_F(LockFixture, HeldWithoutOptionRefusesWithTheHoldersPid) {
  Holder holder(lock_path, {});
  ASSERT_GT(holder.pid, 0);
  // With neither option set there is no waiting: the held lock gives exit code 8 at once, and the
  // message lists the operator's choices.
  EXPECT_EQ(take_instance_lock(context(false, false)), 8);
  EXPECT_EQ(err.text(), "quovix-live: process " + std::to_string(holder.pid) +
                            " holds the instance lock " + lock_path +
                            " and trades this engine's account. Take it over with --takeover, "
                            "wait for it with --standby, or stop it.\n");
}

// The refusal rests on the lock, not on the file's text: content without a number changes the pid
// shown, while the exit code stays 8.
TEST_F(LockFixture, UnreadablePidShowsZero) {
  Holder holder(lock_path, {"--content", "abc"});
  EXPECT_EQ(take_instance_lock(context(false, false)), 8);
  EXPECT_NE(err.text().find("process 0 holds the instance lock"), std::string::npos) << err.text();
}

TEST_F(LockFixture, StandbyTakesTheLockWhenTheHolderDies) {
  Holder holder(lock_path, {});
  ASSERT_GT(holder.pid, 0);
  const pid_t pid = holder.pid;
  // The pause gives the wait time to find the lock held and log its standby line. If the holder
  // died first, the lock would simply be free and that line would be missing.
  std::thread killer([pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, SIGKILL);
  });
  const int rc = take_instance_lock(context(true, false));
  killer.join();
  EXPECT_EQ(rc, 0) << err.text();
  EXPECT_EQ(read_text(lock_path), our_pid_line());
  const std::string log = drain_log();
  EXPECT_NE(log.find("standby: process " + std::to_string(pid) + " holds " + lock_path +
                     "; taking over when it exits (quovix-ctl --path " + ctl_path + " handoff)"),
            std::string::npos)
      << log;
  // This pid has to be remembered from before the takeover, as the lock file holds ours by now.
  EXPECT_NE(log.find("standby: instance lock " + lock_path + " taken over from process " +
                     std::to_string(pid)),
            std::string::npos);
  EXPECT_NE(log.find("instance lock: " + lock_path), std::string::npos);
}

TEST_F(LockFixture, StandbyAndTakeoverWithHolderReplies) {
  struct Case {
    const char* name;
    bool standby;
    bool takeover;
    std::vector<std::string> holder;
    // Limit on the wait for the release once the holder has accepted the handoff.
    int32_t handoff_ms;
    int rc;
    std::string err;  // a part of standard error, "" for none at all
    // Lower bound on the time spent, to show that the call really waited. There is no upper bound,
    // so a slow machine does not fail the test.
    int64_t min_ms;
  };
  // The first row asks for 150 ms against a release after 200 because the holder is already
  // running when timing starts. In the third row standby alone would have got the lock after 100
  // ms, so code 8 with the holder's error shows that takeover wins when both are set. In the
  // fourth row the whole 300 ms limit falls inside the measured time.
  const Case cases[] = {
      {"standby release after 200 ms", true, false, {"--release-ms", "200"}, 2000, 0, "", 150},
      {"takeover ok", false, true, {"--reply", "ok", "--release-after-handoff-ms", "50"}, 2000, 0,
       "", 0},
      {"both is takeover", true, true, {"--reply", "error busy", "--release-ms", "100"}, 2000, 8,
       "did not accept the handoff on " + ctl_path + ": error busy\n", 0},
      {"takeover never released", false, true, {"--reply", "ok"}, 300, 8,
       " 300 ms after accepting the handoff\n", 300},
      {"takeover silence", false, true, {"--reply", "silence"}, 2000, 8,
       ": no reply within 1000 ms\n", 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"--ctl", ctl_path};
    options.insert(options.end(), c.holder.begin(), c.holder.end());
    // One holder per row on the same lock path. It is stopped at the end of the row, before the
    // next one starts.
    Holder holder(lock_path, options);
    ASSERT_GT(holder.pid, 0);
    // A message file per row, since the fixture's would still hold the text of earlier rows.
    ErrText local;
    LockWaitContext ctx = context(c.standby, c.takeover);
    ctx.err = local.f;
    ctx.handoff_timeout_ms = c.handoff_ms;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(take_instance_lock(ctx), c.rc) << local.text();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count();
    EXPECT_GE(ms, c.min_ms);
    // An empty text also marks the rows that end with the lock in our hands; the rows with a text
    // are those with code 8.
    if (c.err.empty()) {
      EXPECT_EQ(local.text(), "");
      EXPECT_EQ(read_text(lock_path), our_pid_line());
    } else {
      EXPECT_NE(local.text().find(c.err), std::string::npos) << local.text();
      EXPECT_EQ(lock.descriptor, -1);
    }
    const std::string log = drain_log();
    // Just the "takeover ok" row gets here, so the 2000 in the text below is that row's handoff
    // limit.
    if (c.takeover && c.rc == 0) {
      EXPECT_NE(log.find("takeover: process " + std::to_string(holder.pid) +
                         " accepted the handoff; waiting up to 2000 ms for it to cancel, flush "
                         "and release " + lock_path),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("takeover: instance lock " + lock_path + " taken over"),
                std::string::npos);
    }
    // Without this the next row's holder would find the lock taken by the test itself.
    release_instance_lock(lock);
  }
}

// The lock is free here but something listens on the control socket, so the check has to come from
// the probe. Taking the lock alone is not enough to start.
TEST_F(LockFixture, ASessionOnTheControlSocketWithoutTheLockRefuses) {
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  // Zeroed first because the memcpy below copies the path without its terminating NUL.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, ctl_path.data(), ctl_path.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  // Nothing calls accept() or sends a reply. A connection completes in the backlog, and that is
  // enough to count as a session.
  ASSERT_EQ(::listen(s, 4), 0);
  EXPECT_EQ(take_instance_lock(context(false, false)), 8);
  ::close(s);
  EXPECT_EQ(err.text(), "quovix-live: a session answers on " + ctl_path +
                            " without holding the instance lock " + lock_path +
                            "; stop it first (quovix-ctl --path " + ctl_path + " stop)\n");
  EXPECT_EQ(lock.descriptor, -1);
  // The refusal leaves nothing behind: no descriptor, no pid in the file, and a lock that another
  // object can take straight away.
  EXPECT_EQ(read_text(lock_path), "");
  InstanceLock other;
  std::string error;
  EXPECT_EQ(lock_file(other, lock_path, error), 0);
  release_instance_lock(other);
}

// True once SIGINT's action is the session's handler (SA_SIGINFO; the test program's own
// is the default, which ends the process).
bool stop_handler_installed() {
  struct sigaction now {};
  // With a null new action sigaction just reports the current one, so this can be polled from a
  // second thread without disturbing the handler.
  return ::sigaction(SIGINT, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0;
}

TEST_F(LockFixture, SignalEndsAColdWait) {
  Holder holder(lock_path, {});
  ASSERT_GT(holder.pid, 0);
  LockWaitContext c = context(true, false);
  c.install_signals = true;
  // The signal goes once the wait has installed its handler, not after a guessed pause: a
  // SIGINT sent before that (a loaded machine can keep this thread off a CPU for longer
  // than any pause) takes the default action and ends the test program.
  std::atomic<bool> returned{false};
  // Tells a wait ended by our signal from one that ended by itself, for which the return code
  // alone would be a poor explanation.
  std::atomic<bool> sent{false};
  // Captures by reference, which holds because the thread is joined before either flag goes out of
  // scope.
  std::thread signaller([&] {
    // Also ends when the wait has returned, so an early refusal does not keep the join below
    // waiting for a handler.
    if (!quovix::test::eventually([&] { return stop_handler_installed() || returned.load(); })) {
      return;
    }
    if (returned.load()) return;
    sent.store(true);
    ::kill(::getpid(), SIGINT);
  });
  const int rc = take_instance_lock(c);
  // Set before the join so that a signaller still polling can finish.
  returned.store(true);
  signaller.join();
  EXPECT_TRUE(sent.load()) << "the wait ended before its handler was seen: " << rc;
  restore_signal_handlers();
  // Clear the stop the signal left, so later waits in this process are not ended by it.
  install_signal_handlers();
  restore_signal_handlers();
  // The stop signal is kept for the whole process; 0 shows that the install and restore pair above
  // has cleared it.
  EXPECT_EQ(stop_signal(), 0);
  // A stop has its own result, distinct from 8 for a refusal and 3 for an unusable path.
  EXPECT_EQ(rc, kLockStopped);
  EXPECT_EQ(lock.descriptor, -1);
  EXPECT_NE(drain_log().find("standby: stopped by a signal before taking over; nothing was traded"),
            std::string::npos);
}

// An empty journal_dir is the working directory for every path of the engine; the lock, the
// control socket (and so the handoff probe) and the treasury ledger never land under "/".
TEST(InstanceLockPath, EmptyJournalDirIsTheWorkingDirectory) {
  Config c;
  c.engine.name = "mm";
  // The venue is here for the ledger, whose file name carries it: mm.bn.treasury.
  VenueConfig v;
  v.name = "bn";
  v.treasury.configured = true;
  v.treasury.enabled = true;
  c.venues.push_back(v);
  struct Case {
    const char* journal_dir;
    std::string lock, control, kill, ledger;
  };
  // Joining an empty directory with "/" and the name would give "/mm.lock" in the root; the
  // expected "./mm.lock" keeps it relative.
  const Case cases[] = {
      {"", "./mm.lock", "./mm.ctl", "./mm.kill", "./mm.bn.treasury"},
      {"runs", "runs/mm.lock", "runs/mm.ctl", "runs/mm.kill", "runs/mm.bn.treasury"},
      {"/j", "/j/mm.lock", "/j/mm.ctl", "/j/mm.kill", "/j/mm.bn.treasury"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.journal_dir);
    c.engine.journal_dir = k.journal_dir;
    EXPECT_EQ(instance_lock_path(c.engine), k.lock);
    // The configured path is the last argument here but the first one of kill_file_path below; in
    // both an empty string selects the default.
    EXPECT_EQ(control_socket_path(c.engine.journal_dir, c.engine.name, ""), k.control);
    EXPECT_EQ(kill_file_path("", c.engine.journal_dir, c.engine.name), k.kill);
    EXPECT_EQ(c.treasury_settings("bn").state_file, k.ledger);
  }
  // A configured path is taken as it is, also with an empty journal_dir.
  c.engine.journal_dir = "";
  c.engine.lock_file = "x.lock";
  // Stays "x.lock", without the "./" that a default path gets.
  EXPECT_EQ(instance_lock_path(c.engine), "x.lock");
  EXPECT_EQ(control_socket_path("", "mm", "y.ctl"), "y.ctl");
}

// The socket a session opens with an empty journal_dir is the one its probe reaches: in
// the working directory.
TEST(InstanceLockPath, EmptyJournalDirSocketIsOpenedInTheWorkingDirectory) {
  TempDir dir;
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the temporary directory is removed.
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(dir.path.c_str()), 0);
  ControlSocket socket;
  // Results are kept in variables and checked after the directory is restored. A fatal check in
  // between would leave the later tests in a directory that is gone.
  const bool opened = open_control_socket(socket, "", "mm", "", false);
  const bool here = std::filesystem::exists(dir.file("mm.ctl"));
  std::string reply;
  // Builds the path the way a starting session does and sends an empty command; 0 means that the
  // socket was reached.
  const uint8_t probed = send_control_command(control_socket_path("", "mm", ""), "", 200, reply);
  // Closed after the probe, which needs it open.
  socket.close();
  ASSERT_EQ(::chdir(before), 0);
  drain_log();
  EXPECT_TRUE(opened);
  EXPECT_TRUE(here);
  EXPECT_EQ(probed, 0) << reply;
}

}  // namespace
}  // namespace quovix::live
