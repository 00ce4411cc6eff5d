#pragma once

// A test collector on a loopback port for the connection of a CoreFixture,
// with the connection's watchdog and sender threads running.

#include "core/CoreTestSupport.h"
#include "support/NoProxy.h"
#include "tools/collector/Collector.h"

// No proxy of the environment in the way, and the watchdog sleeping for
// real (its thread runs), then the collector.
inline void startLoopbackCollector(CoreFixture& core, TestCollector::Collector& collector) {
  ostrel_test::clearProxyEnvironment();
  core.environment_->realSleep = true;
  collector.start({});
}

// Closes the connection the test made, if any, and joins its threads before
// the collector stops: they would otherwise still be sending to it.
inline void stopLoopbackCollector(CoreFixture& core, TestCollector::Collector& collector) {
  if (core.app_->agentCom() != nullptr) {
    core.com().closeAgentComGracefully(false);
    core.com().watchdog()->joinThread();
    core.com().sender().joinForTests();
  }
  collector.stop();
}
