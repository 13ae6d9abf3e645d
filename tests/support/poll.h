// Polling with a bound, for the tests of both targets: a condition looked at every few
// milliseconds until it holds or the limit has passed. Any thread.
#pragma once

#include <functional>

// True once the condition holds, false when limit_ms passed first; it is looked at every
// every_ms milliseconds. The one bounded poll of the tests and benchmarks.
bool poll_until(const std::function<bool()>& condition, int limit_ms, int every_ms = 10);
