// The stop signals as pellrec takes them: in the order they came, the first one kept.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Signals.h"

namespace pellrec {
namespace {

using namespace std::chrono_literals;

// Its own process (each test runs alone): block() changes the process's signal handling for good.
TEST(StopSignals, NamesTheFirstSignalEvenWhenOthersCameBeforeAnyoneLooked) {
    StopSignals::block();
    EXPECT_EQ(StopSignals::wait(0ms), 0);
    // Pending together, standard signals are handed out lowest number first (SIGHUP, 1): reading
    // them only when the main loop looks would name the last of these three.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ASSERT_EQ(::kill(::getpid(), signal), 0);
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(50ms);  // the main loop busy elsewhere meanwhile
    EXPECT_EQ(StopSignals::wait(0ms), SIGINT);
    Wakeup wakeup;
    EXPECT_EQ(StopSignals::wait(wakeup, 0ms), SIGINT) << "once one has come, every wait returns it";
}

}  // namespace
}  // namespace pellrec
