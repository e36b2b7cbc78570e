// The progress mark on a live pipe and on one whose reader has gone.
#include "mark.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace group_days {
namespace {

class MarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    (void)signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, nullptr), 0);
  }
  void TearDown() override {
    if (fds_[0] >= 0) close(fds_[0]);
    close(fds_[1]);
  }
  void close_reader() {
    close(fds_[0]);
    fds_[0] = -1;
  }
  static bool pipe_pending() {
    sigset_t s;
    sigpending(&s);
    return sigismember(&s, SIGPIPE) == 1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(MarkTest, WritesOneDot) {
  write_mark_to(fds_[1]);
  write_mark_to(fds_[1]);
  char buf[8];  // a pipe read gives what is there, so a third mark would show
  ASSERT_EQ(read(fds_[0], buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "..");
}

TEST_F(MarkTest, ReaderGoneIsSurvivedAndLeavesNoTrace) {
  close_reader();
  EXPECT_EXIT(
      {
        write_mark_to(fds_[1]);
        // Nothing pending that a later unblock could deliver, and SIGPIPE is
        // no longer blocked.
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        _exit(pipe_pending() || sigismember(&mask, SIGPIPE) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(MarkTest, OtherWritesStillDieBySigpipe) {
  close_reader();
  EXPECT_EXIT(
      {
        write_mark_to(fds_[1]);
        (void)!write(fds_[1], "x", 1);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

TEST_F(MarkTest, KeepsASigpipeThatWasAlreadyPending) {
  close_reader();
  EXPECT_EXIT(
      {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        (void)raise(SIGPIPE);
        write_mark_to(fds_[1]);
        if (!pipe_pending()) _exit(1);
        // Unblocking delivers the caller's own signal.
        pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

}  // namespace
}  // namespace group_days
