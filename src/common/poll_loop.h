#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "common/ticker.h"

enum class FirstPass { AtOnce, AfterFirstTick };

// Runs pass(args...) for ever on a detached thread of its own: once at once
// or only after the first tick, then once per tick of a ticker of the given
// period. The ticker starts counting here, before the thread does. A pass
// that outlasts its period is followed by one immediate pass, not a burst.
// pass and args are moved onto the thread, so they may own what outlives
// one pass (a database connection).
template <class Pass, class... Args>
void startPollLoop(std::chrono::nanoseconds interval, FirstPass first, Pass pass, Args... args) {
  std::thread([ticker = std::make_unique<Ticker>(interval), first, pass = std::move(pass),
               ... args = std::move(args)]() mutable {
    if (first == FirstPass::AtOnce) pass(args...);
    for (;;) {
      ticker->wait();
      pass(args...);
    }
  }).detach();
}
